import { describe, expect, it } from 'vitest';
import { reduceSession, remainingAt, SessionStore, type LiveSession, type SessionRow } from '../src/sessions';

const MAC = 'AA:BB:CC:DD:EE:01';
const T0 = 1_000_000;

const running: LiveSession = {
  mac: MAC,
  ip: '10.0.0.10',
  sessionId: 7,
  type: 'coin',
  remainingSecs: 600,
  at: T0,
  fromEvent: true,
  paused: false,
  dataUsed: 0,
  dataLimit: 0,
  speedUp: 0,
  speedDown: 0,
};

function row(mac: string, secs: number, paused = false): SessionRow {
  return {
    id: 1,
    mac,
    ipAddress: '10.0.0.10',
    type: 'coin',
    remainingSecs: secs,
    isPaused: paused,
    dataUsedBytes: 0,
    dataLimitBytes: 0,
    speedUpKbps: 0,
    speedDownKbps: 0,
  };
}

describe('session events', () => {
  const cases: [string, LiveSession | undefined, string, object, Partial<LiveSession> | null | undefined][] = [
    ['start adds a running session', undefined, 'session:start', { mac: MAC, ip: '10.0.0.9', sessionId: 3, remainingSecs: 300, type: 'voucher' }, { ip: '10.0.0.9', sessionId: 3, remainingSecs: 300, type: 'voucher', paused: false }],
    ['tick sets time and data', running, 'session:tick', { mac: MAC, remainingSecs: 598, dataUsed: 2048, dataLimit: 4096 }, { remainingSecs: 598, dataUsed: 2048, dataLimit: 4096, at: T0 + 2000 }],
    ['extend sets the new total', running, 'session:extend', { mac: MAC, remainingSecs: 2400, addedSecs: 1800 }, { remainingSecs: 2400 }],
    ['pause freezes', running, 'session:pause', { mac: MAC, remainingSecs: 590 }, { remainingSecs: 590, paused: true }],
    ['resume runs again', { ...running, paused: true }, 'session:resume', { mac: MAC, remainingSecs: 590 }, { remainingSecs: 590, paused: false }],
    ['kick removes', running, 'session:kick', { mac: MAC, sessionId: 7 }, null],
    ['expire removes', running, 'session:expire', { mac: MAC, sessionId: 7 }, null],
    ['kick of an unknown session changes nothing', undefined, 'session:kick', { mac: MAC }, undefined],
    ['a tick of an unknown session adds it', undefined, 'session:tick', { mac: MAC, remainingSecs: 42, dataUsed: 1, dataLimit: 0 }, { remainingSecs: 42, dataUsed: 1 }],
    ['chat events are not sessions', running, 'chat:message', { mac: MAC }, undefined],
    ['no MAC, no change', running, 'session:tick', { remainingSecs: 1 }, undefined],
    ['a missing number keeps the old one', running, 'session:tick', { mac: MAC }, { remainingSecs: 600 }],
  ];
  it.each(cases)('%s', (_name, prev, event, data, want) => {
    const got = reduceSession(prev, event, data, T0 + 2000);
    if (want === null || want === undefined) expect(got).toBe(want);
    else expect(got).toMatchObject(want);
  });
});

describe('time left between events', () => {
  it.each([
    [0, 600],
    [999, 600],
    [1000, 599],
    [61_500, 539],
    [700_000, 0],
  ])('%d ms after the last event a running session shows %d', (ms, want) => {
    expect(remainingAt(running, T0 + ms)).toBe(want);
  });

  it('a clock reading from before the event counts nothing', () => {
    expect(remainingAt(running, T0 - 900)).toBe(600);
  });

  it('a paused session does not count down', () => {
    expect(remainingAt({ ...running, paused: true }, T0 + 60_000)).toBe(600);
  });
});

describe('session store', () => {
  function store(n: number) {
    const s = new SessionStore();
    s.load(Array.from({ length: n }, (_, i) => row(`02:00:00:00:00:${i.toString(16).padStart(2, '0')}`, 3600)), T0);
    return s;
  }

  it('seconds of ticks for every session, data used included, redraw neither the list nor any row', () => {
    const s = store(200);
    const rowHits = new Map<string, number>();
    let listHits = 0;
    s.subscribeList(() => listHits++);
    for (const mac of s.macs()) s.subscribeRow(mac, () => rowHits.set(mac, (rowHits.get(mac) ?? 0) + 1));
    for (let sec = 1; sec <= 3; sec++)
      for (const mac of s.macs()) s.apply('session:tick', { mac, remainingSecs: 3600 - sec, dataUsed: sec * 4096, dataLimit: 1 << 30 }, T0 + sec * 1000);
    expect(listHits).toBe(0);
    expect(rowHits.size).toBe(0);
  });

  it('a change shows on its own row only; arrivals and departures on the list', () => {
    const s = store(3);
    const [a, b] = s.macs();
    const hits: string[] = [];
    s.subscribeList(() => hits.push('list'));
    s.subscribeRow(a, () => hits.push('a'));
    s.subscribeRow(b, () => hits.push('b'));
    s.apply('session:pause', { mac: a, remainingSecs: 3500 }, T0 + 100_000);
    s.apply('session:tick', { mac: b, remainingSecs: 3599, dataUsed: 10, dataLimit: 100 }, T0 + 1000);
    s.apply('session:extend', { mac: b, remainingSecs: 7000, addedSecs: 3400 }, T0 + 1500);
    s.apply('session:start', { mac: 'NEW', ip: '10.0.0.99', sessionId: 9, remainingSecs: 60 }, T0);
    s.apply('session:kick', { mac: a, sessionId: 1 }, T0);
    // b's tick changed only figures that follow the shared clock; its extension shows at once
    expect(hits).toEqual(['a', 'b', 'list', 'list']);
    expect(s.macs()[0]).toBe('NEW');
    expect(s.macs()).not.toContain(a);
    expect(s.size).toBe(3);
  });

  it('a reload keeps what events told just before it was asked for', () => {
    const s = store(3);
    const [a, b, c] = s.macs();
    s.apply('session:tick', { mac: a, remainingSecs: 3000, dataUsed: 5, dataLimit: 0 }, T0 + 9000);
    s.apply('session:tick', { mac: b, remainingSecs: 3100, dataUsed: 5, dataLimit: 0 }, T0 + 1000);
    s.load([row(a, 3600), row(b, 3600), row(c, 3500)], T0 + 10_500, T0 + 10_000);
    expect(s.get(a)?.remainingSecs).toBe(3000); // a tick 1 s before the listing
    expect(s.get(b)?.remainingSecs).toBe(3600); // a tick 9 s before: the listing may be newer
    expect(s.get(c)?.remainingSecs).toBe(3500); // known only from a listing
    s.load([row(c, 3400)], T0 + 11_000, T0 + 11_000);
    expect(s.get(c)?.remainingSecs).toBe(3400);
  });

  it('a reload replaces everything', () => {
    const s = store(5);
    s.load([row(MAC, 10, true)], T0);
    expect(s.macs()).toEqual([MAC]);
    expect(s.get(MAC)?.paused).toBe(true);
  });
});
