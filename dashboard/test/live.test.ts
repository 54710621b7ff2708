import { describe, expect, it } from 'vitest';
import { LiveConnection, adminSocketURL, retryDelay, type SocketLike } from '../src/live';

class FakeSocket implements SocketLike {
  onopen: ((ev: unknown) => void) | null = null;
  onclose: ((ev: unknown) => void) | null = null;
  onerror: ((ev: unknown) => void) | null = null;
  onmessage: ((ev: { data: unknown }) => void) | null = null;
  closed = false;
  constructor(
    readonly url: string,
    readonly protocols: string[],
  ) {}
  close() {
    this.closed = true;
  }
  open() {
    this.onopen?.({});
  }
  drop() {
    this.onerror?.({});
    this.onclose?.({});
  }
  send(obj: unknown) {
    this.onmessage?.({ data: typeof obj === 'string' ? obj : JSON.stringify(obj) });
  }
}

class FakeTimers {
  pending: { fn: () => void; ms: number; id: number }[] = [];
  private next = 1;
  setTimeout = (fn: () => void, ms: number) => {
    const id = this.next++;
    this.pending.push({ fn, ms, id });
    return id;
  };
  clearTimeout = (id: unknown) => {
    this.pending = this.pending.filter((t) => t.id !== id);
  };
  fire() {
    const t = this.pending.shift()!;
    t.fn();
    return t.ms;
  }
}

function setup(token = 'tok') {
  const sockets: FakeSocket[] = [];
  const timers = new FakeTimers();
  let current = token;
  const live = new LiveConnection({
    url: 'ws://gw/ws/admin',
    token: () => current,
    factory: (url, protocols) => {
      const s = new FakeSocket(url, protocols);
      sockets.push(s);
      return s;
    },
    timers,
    minDelayMs: 1000,
    maxDelayMs: 8000,
  });
  return { live, sockets, timers, setToken: (t: string) => (current = t) };
}

describe('admin websocket', () => {
  it('offers the token as the access_token subprotocol', () => {
    const { live, sockets } = setup('abc.def.ghi');
    live.start();
    expect(sockets[0].url).toBe('ws://gw/ws/admin');
    expect(sockets[0].protocols).toEqual(['access_token', 'abc.def.ghi']);
  });

  it('reconnects after drops with growing pauses, back to the shortest once open', () => {
    const { live, sockets, timers } = setup();
    const statuses: string[] = [];
    live.onStatus((s) => statuses.push(s));
    live.start();
    const delays: number[] = [];
    for (let i = 0; i < 5; i++) {
      sockets[sockets.length - 1].drop();
      delays.push(timers.fire());
    }
    expect(delays).toEqual([1000, 2000, 4000, 8000, 8000]);
    expect(sockets).toHaveLength(6);
    sockets[5].open();
    expect(live.status).toBe('open');
    sockets[5].drop();
    expect(timers.fire()).toBe(1000);
    expect(statuses.slice(0, 3)).toEqual(['connecting', 'waiting', 'connecting']);
  });

  it('dispatches events by name and to catch-all handlers, ignoring junk frames', () => {
    const { live, sockets } = setup();
    const got: [string, unknown][] = [];
    live.on('session:tick', (d, e) => got.push([e, d]));
    live.on('*', (_d, e) => got.push(['*', e]));
    live.start();
    sockets[0].open();
    sockets[0].send({ event: 'session:tick', data: { mac: 'AA:BB:CC:DD:EE:FF', remainingSecs: 5 } });
    sockets[0].send('not json');
    sockets[0].send({ data: 1 });
    sockets[0].send({ event: 'chat:message', data: {} });
    expect(got).toEqual([
      ['*', 'live:open'],
      ['session:tick', { mac: 'AA:BB:CC:DD:EE:FF', remainingSecs: 5 }],
      ['*', 'session:tick'],
      ['*', 'chat:message'],
    ]);
  });

  it('stops for good on stop() and does not connect without a token', () => {
    const { live, sockets, timers, setToken } = setup();
    live.start();
    sockets[0].drop();
    live.stop();
    expect(timers.pending).toHaveLength(0);
    expect(live.status).toBe('idle');
    setToken('');
    live.start();
    expect(sockets).toHaveLength(1);
  });

  it('ignores the close of a socket it already replaced', () => {
    const { live, sockets, timers } = setup();
    live.start();
    const first = sockets[0];
    live.stop();
    live.start();
    first.onclose?.({});
    expect(timers.pending).toHaveLength(0);
  });

  it.each([
    [{ protocol: 'http:', host: '169.254.77.2:3000' }, 'ws://169.254.77.2:3000/ws/admin'],
    [{ protocol: 'https:', host: 'gw.example' }, 'wss://gw.example/ws/admin'],
  ])('socket address for %j', (loc, want) => {
    expect(adminSocketURL(loc)).toBe(want);
  });

  it('caps the pause', () => {
    expect(retryDelay(100, 1000, 30000)).toBe(30000);
  });
});
