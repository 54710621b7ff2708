// The admin websocket: the token travels as the second "access_token" subprotocol (browsers
// cannot set headers on a websocket), and a dropped connection is opened again after a
// growing pause, back to the shortest one once it is up.

export interface SocketLike {
  onopen: ((ev: unknown) => void) | null;
  onclose: ((ev: unknown) => void) | null;
  onerror: ((ev: unknown) => void) | null;
  onmessage: ((ev: { data: unknown }) => void) | null;
  close(): void;
}

export type SocketFactory = (url: string, protocols: string[]) => SocketLike;

export interface Timers {
  setTimeout(fn: () => void, ms: number): unknown;
  clearTimeout(handle: unknown): void;
}

export type LiveStatus = 'idle' | 'connecting' | 'open' | 'waiting';

export interface LiveOptions {
  url: string;
  token: () => string;
  factory: SocketFactory;
  timers?: Timers;
  minDelayMs?: number;
  maxDelayMs?: number;
}

export type EventHandler = (data: any, event: string) => void;

export function retryDelay(attempt: number, minMs: number, maxMs: number): number {
  return Math.min(maxMs, minMs * 2 ** Math.min(attempt, 16));
}

export class LiveConnection {
  private socket: SocketLike | null = null;
  private timer: unknown = null;
  private attempt = 0;
  private running = false;
  private handlers = new Map<string, Set<EventHandler>>();
  private statusListeners = new Set<(s: LiveStatus) => void>();
  status: LiveStatus = 'idle';
  private readonly timers: Timers;
  private readonly minDelay: number;
  private readonly maxDelay: number;

  constructor(private readonly opts: LiveOptions) {
    this.timers = opts.timers ?? {
      setTimeout: (fn, ms) => setTimeout(fn, ms),
      clearTimeout: (h) => clearTimeout(h as ReturnType<typeof setTimeout>),
    };
    this.minDelay = opts.minDelayMs ?? 1000;
    this.maxDelay = opts.maxDelayMs ?? 30000;
  }

  start() {
    if (this.running) return;
    this.running = true;
    this.attempt = 0;
    this.connect();
  }

  stop() {
    this.running = false;
    if (this.timer !== null) this.timers.clearTimeout(this.timer);
    this.timer = null;
    const s = this.socket;
    this.socket = null;
    if (s) {
      s.onclose = s.onerror = s.onmessage = s.onopen = null;
      s.close();
    }
    this.setStatus('idle');
  }

  on(event: string, fn: EventHandler): () => void {
    let set = this.handlers.get(event);
    if (!set) this.handlers.set(event, (set = new Set()));
    set.add(fn);
    return () => set!.delete(fn);
  }

  onStatus(fn: (s: LiveStatus) => void): () => void {
    this.statusListeners.add(fn);
    return () => this.statusListeners.delete(fn);
  }

  private setStatus(s: LiveStatus) {
    if (this.status === s) return;
    this.status = s;
    this.statusListeners.forEach((fn) => fn(s));
  }

  private connect() {
    this.timer = null;
    const token = this.opts.token();
    if (!this.running || !token) {
      this.setStatus('idle');
      return;
    }
    this.setStatus('connecting');
    let s: SocketLike;
    try {
      s = this.opts.factory(this.opts.url, ['access_token', token]);
    } catch {
      this.scheduleRetry();
      return;
    }
    this.socket = s;
    s.onopen = () => {
      this.attempt = 0;
      this.setStatus('open');
      this.dispatch('live:open', null);
    };
    s.onmessage = (ev) => this.receive(ev.data);
    s.onerror = () => {
      // a close always follows
    };
    s.onclose = () => {
      if (this.socket !== s) return;
      this.socket = null;
      this.scheduleRetry();
    };
  }

  private scheduleRetry() {
    if (!this.running) return;
    this.setStatus('waiting');
    const delay = retryDelay(this.attempt++, this.minDelay, this.maxDelay);
    this.timer = this.timers.setTimeout(() => this.connect(), delay);
  }

  private receive(raw: unknown) {
    if (typeof raw !== 'string') return;
    let msg: unknown;
    try {
      msg = JSON.parse(raw);
    } catch {
      return;
    }
    if (!msg || typeof msg !== 'object') return;
    const { event, data } = msg as { event?: unknown; data?: unknown };
    if (typeof event !== 'string') return;
    this.dispatch(event, data);
  }

  private dispatch(event: string, data: unknown) {
    this.handlers.get(event)?.forEach((fn) => fn(data, event));
    this.handlers.get('*')?.forEach((fn) => fn(data, event));
  }
}

export function adminSocketURL(loc: { protocol: string; host: string }): string {
  return `${loc.protocol === 'https:' ? 'wss' : 'ws'}://${loc.host}/ws/admin`;
}
