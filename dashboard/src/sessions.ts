// The live session table. Events change one entry at a time; a row listens to its own MAC, the
// list listens only to arrivals and departures, and the countdown text follows one shared
// one-second clock, so a thousand sessions ticking each second never re-render the whole list.

export interface LiveSession {
  mac: string;
  ip: string;
  sessionId: number;
  type: string;
  remainingSecs: number;
  at: number; // ms clock reading when remainingSecs was true
  fromEvent: boolean; // last set by a live event rather than by a listing
  paused: boolean;
  dataUsed: number;
  dataLimit: number;
  speedUp: number;
  speedDown: number;
}

// A row of GET /api/admin/sessions.
export interface SessionRow {
  id: number;
  mac: string;
  ipAddress: string;
  type: string;
  remainingSecs: number;
  isPaused: boolean;
  dataUsedBytes: number;
  dataLimitBytes: number;
  speedUpKbps: number;
  speedDownKbps: number;
}

export function fromRow(r: SessionRow, now: number): LiveSession {
  return {
    mac: r.mac,
    ip: r.ipAddress ?? '',
    sessionId: r.id,
    type: r.type ?? '',
    remainingSecs: r.remainingSecs ?? 0,
    at: now,
    fromEvent: false,
    paused: !!r.isPaused,
    dataUsed: r.dataUsedBytes ?? 0,
    dataLimit: r.dataLimitBytes ?? 0,
    speedUp: r.speedUpKbps ?? 0,
    speedDown: r.speedDownKbps ?? 0,
  };
}

export function remainingAt(s: LiveSession, now: number): number {
  if (s.paused) return Math.max(0, s.remainingSecs);
  return Math.max(0, s.remainingSecs - Math.max(0, Math.floor((now - s.at) / 1000)));
}

const num = (v: unknown, fallback: number) => (typeof v === 'number' && Number.isFinite(v) ? v : fallback);

// What one event does to one entry: the new entry, null to remove it, or undefined when the
// event is not about sessions or carries no MAC.
export function reduceSession(
  prev: LiveSession | undefined,
  event: string,
  data: any,
  now: number,
): LiveSession | null | undefined {
  if (!data || typeof data.mac !== 'string' || !event.startsWith('session:')) return undefined;
  const mac: string = data.mac;
  switch (event) {
    case 'session:start':
      return {
        mac,
        ip: typeof data.ip === 'string' ? data.ip : prev?.ip ?? '',
        sessionId: num(data.sessionId, prev?.sessionId ?? 0),
        type: typeof data.type === 'string' ? data.type : prev?.type ?? '',
        remainingSecs: num(data.remainingSecs, 0),
        at: now,
        fromEvent: true,
        paused: false,
        dataUsed: 0,
        dataLimit: prev?.dataLimit ?? 0,
        speedUp: prev?.speedUp ?? 0,
        speedDown: prev?.speedDown ?? 0,
      };
    case 'session:kick':
    case 'session:expire':
      return prev ? null : undefined;
  }
  // The rest change a session we know; one we do not know appears from a tick with what it says.
  const base: LiveSession = prev ?? {
    mac,
    ip: '',
    sessionId: 0,
    type: '',
    remainingSecs: 0,
    at: now,
    fromEvent: true,
    paused: false,
    dataUsed: 0,
    dataLimit: 0,
    speedUp: 0,
    speedDown: 0,
  };
  switch (event) {
    case 'session:tick':
      return {
        ...base,
        remainingSecs: num(data.remainingSecs, base.remainingSecs),
        at: now,
        fromEvent: true,
        paused: false,
        dataUsed: num(data.dataUsed, base.dataUsed),
        dataLimit: num(data.dataLimit, base.dataLimit),
      };
    case 'session:extend':
      return { ...base, remainingSecs: num(data.remainingSecs, base.remainingSecs), at: now, fromEvent: true };
    case 'session:pause':
      return { ...base, remainingSecs: num(data.remainingSecs, base.remainingSecs), at: now, fromEvent: true, paused: true };
    case 'session:resume':
      return { ...base, remainingSecs: num(data.remainingSecs, base.remainingSecs), at: now, fromEvent: true, paused: false };
  }
  return undefined;
}

// Whether a row must redraw for a change; time and data left redraw on the shared clock.
function visiblyDifferent(a: LiveSession, b: LiveSession): boolean {
  return (
    a.paused !== b.paused ||
    a.ip !== b.ip ||
    a.type !== b.type ||
    a.sessionId !== b.sessionId ||
    // an extension or a correction of more than a second shows at once
    Math.abs(remainingAt(a, b.at) - b.remainingSecs) > 1
  );
}

// Ticks come every second; an event this recent is at least as new as any listing.
const FRESH_MS = 2500;

export class SessionStore {
  private map = new Map<string, LiveSession>();
  private order: string[] = [];
  private listListeners = new Set<() => void>();
  private rowListeners = new Map<string, Set<() => void>>();
  // counters for the benchmark and the tests
  listNotifications = 0;
  rowNotifications = 0;

  // A listing carries the time left as last written to the database (up to 30 s ago); an entry
  // that an event set shortly before the listing was asked for (`asked`) is newer and stays.
  load(rows: SessionRow[], now: number, asked = now) {
    const old = this.map;
    this.map = new Map();
    for (const r of rows) {
      const live = old.get(r.mac);
      this.map.set(r.mac, live && live.fromEvent && live.at >= asked - FRESH_MS ? live : fromRow(r, now));
    }
    this.order = rows.map((r) => r.mac);
    this.emitList();
    for (const mac of this.rowListeners.keys()) this.emitRow(mac);
  }

  apply(event: string, data: any, now: number) {
    const mac = data && typeof data.mac === 'string' ? (data.mac as string) : '';
    const prev = mac ? this.map.get(mac) : undefined;
    const next = reduceSession(prev, event, data, now);
    if (next === undefined) return;
    if (next === null) {
      this.map.delete(mac);
      this.order = this.order.filter((m) => m !== mac);
      this.emitList();
      return;
    }
    this.map.set(mac, next);
    if (!prev) {
      this.order = [mac, ...this.order];
      this.emitList();
    } else if (visiblyDifferent(prev, next)) {
      this.emitRow(mac);
    }
  }

  get(mac: string): LiveSession | undefined {
    return this.map.get(mac);
  }

  macs(): string[] {
    return this.order;
  }

  get size(): number {
    return this.map.size;
  }

  subscribeList(fn: () => void): () => void {
    this.listListeners.add(fn);
    return () => this.listListeners.delete(fn);
  }

  subscribeRow(mac: string, fn: () => void): () => void {
    let set = this.rowListeners.get(mac);
    if (!set) this.rowListeners.set(mac, (set = new Set()));
    set.add(fn);
    return () => {
      set!.delete(fn);
      if (set!.size === 0) this.rowListeners.delete(mac);
    };
  }

  private emitList() {
    this.listNotifications++;
    this.listListeners.forEach((fn) => fn());
  }

  private emitRow(mac: string) {
    const set = this.rowListeners.get(mac);
    if (!set) return;
    this.rowNotifications++;
    set.forEach((fn) => fn());
  }
}

// One clock for every countdown on the page, aligned to whole seconds.
export class Ticker {
  private listeners = new Set<(now: number) => void>();
  private handle: ReturnType<typeof setTimeout> | null = null;
  now = Date.now();

  subscribe(fn: (now: number) => void): () => void {
    this.listeners.add(fn);
    if (this.listeners.size === 1) this.schedule();
    return () => {
      this.listeners.delete(fn);
      if (this.listeners.size === 0 && this.handle !== null) {
        clearTimeout(this.handle);
        this.handle = null;
      }
    };
  }

  private schedule() {
    this.handle = setTimeout(() => {
      this.now = Date.now();
      this.listeners.forEach((fn) => fn(this.now));
      if (this.listeners.size > 0) this.schedule();
    }, 1000 - (Date.now() % 1000) + 5);
  }
}
