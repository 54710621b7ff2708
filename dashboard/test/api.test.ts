import { describe, expect, it, vi } from 'vitest';
import { ApiError, createApi, errorMessage, parseBody } from '../src/api';
import { createTokenStore } from '../src/token';

function memoryStorage() {
  const m = new Map<string, string>();
  return {
    getItem: (k: string) => m.get(k) ?? null,
    setItem: (k: string, v: string) => void m.set(k, v),
    removeItem: (k: string) => void m.delete(k),
    map: m,
  };
}

type Reply = { status: number; body: string; headers?: Record<string, string> };

function fakeFetch(replies: Reply[]) {
  const calls: { url: string; init: RequestInit }[] = [];
  const fn = async (url: string, init?: RequestInit) => {
    calls.push({ url, init: init ?? {} });
    const r = replies.shift()!;
    return new Response(r.status === 204 ? null : r.body, { status: r.status, headers: r.headers });
  };
  return { fn, calls };
}

function setup(replies: Reply[], token = 'tok') {
  const storage = memoryStorage();
  const tokens = createTokenStore(storage);
  if (token) tokens.set(token);
  const f = fakeFetch(replies);
  const onUnauthorized = vi.fn();
  const api = createApi({ fetch: f.fn, tokens, onUnauthorized });
  return { api, tokens, storage, calls: f.calls, onUnauthorized };
}

describe('reply bodies', () => {
  it.each([
    ['{"error":"invalid password"}\n', { error: 'invalid password' }],
    // the VLAN endpoints write JSON as text/plain or with no content type
    ['{"error":"VLAN ID must be between 2 and 4094"}\n', { error: 'VLAN ID must be between 2 and 4094' }],
    ['', null],
    ['404 page not found', '404 page not found'],
  ])('%j parses to %j', (text, want) => {
    expect(parseBody(text)).toEqual(want);
  });

  it.each([
    [400, { error: 'domain is required' }, '', 'domain is required'],
    [401, 'missing token', '', 'missing token'],
    [500, null, 'Internal Server Error', 'Internal Server Error'],
    [502, null, '', 'request failed (502)'],
  ])('status %i with %j says %j', (status, body, statusText, want) => {
    expect(errorMessage(status, body, statusText)).toBe(want);
  });
});

describe('api client', () => {
  it('sends the token as a bearer token and JSON bodies with their type', async () => {
    const { api, calls } = setup([{ status: 200, body: '{"success":"true"}\n' }]);
    await api.post('/api/admin/sessions/AA:BB:CC:DD:EE:FF/extend', { minutes: 5 });
    const h = calls[0].init.headers as Record<string, string>;
    expect(h.Authorization).toBe('Bearer tok');
    expect(h['Content-Type']).toBe('application/json');
    expect(calls[0].init.body).toBe('{"minutes":5}');
  });

  it('answers 204 with null', async () => {
    const { api } = setup([{ status: 204, body: '' }]);
    await expect(api.del('/api/admin/vlans/3')).resolves.toBeNull();
  });

  it('reads a success written without a content type', async () => {
    const { api } = setup([{ status: 201, body: '{"id":1,"vlanId":10}\n', headers: {} }]);
    await expect(api.post('/api/admin/vlans', {})).resolves.toEqual({ id: 1, vlanId: 10 });
  });

  it('turns a refusal into an ApiError with the server text', async () => {
    const { api, onUnauthorized } = setup([
      { status: 400, body: '{"error":"VLAN name is required"}\n', headers: { 'Content-Type': 'text/plain' } },
    ]);
    const err = (await api.post('/api/admin/vlans', {}).catch((e: unknown) => e)) as ApiError;
    expect(err).toBeInstanceOf(ApiError);
    expect(err.status).toBe(400);
    expect(err.message).toBe('VLAN name is required');
    expect(onUnauthorized).not.toHaveBeenCalled();
  });

  it('drops the token and goes back to login on a 401 of an authorised call', async () => {
    const { api, tokens, storage, onUnauthorized } = setup([{ status: 401, body: '{"error":"invalid or expired token"}' }]);
    await expect(api.get('/api/admin/dashboard')).rejects.toThrow('invalid or expired token');
    expect(tokens.get()).toBe('');
    expect(storage.map.size).toBe(0);
    expect(onUnauthorized).toHaveBeenCalledTimes(1);
  });

  it('keeps a wrong password on the login page: no token sent, no redirect', async () => {
    const { api, onUnauthorized, calls } = setup([{ status: 401, body: '{"error":"invalid password"}\n' }], '');
    await expect(api.post('/api/admin/login', { password: 'x' })).rejects.toThrow('invalid password');
    expect((calls[0].init.headers as Record<string, string>).Authorization).toBeUndefined();
    expect(onUnauthorized).not.toHaveBeenCalled();
  });

  it('says the gateway is unreachable when fetch fails', async () => {
    const tokens = createTokenStore(null);
    const api = createApi({ fetch: () => Promise.reject(new TypeError('Failed to fetch')), tokens, onUnauthorized: () => {} });
    await expect(api.get('/api/admin/dashboard')).rejects.toMatchObject({ status: 0, message: 'cannot reach the gateway' });
  });

  it('takes the download name from the attachment header', async () => {
    const { api } = setup([
      { status: 200, body: 'gz', headers: { 'Content-Disposition': 'attachment; filename=tarviofi-backup.tar.gz' } },
    ]);
    const { filename, blob } = await api.download('/api/system/backup');
    expect(filename).toBe('tarviofi-backup.tar.gz');
    expect(await blob.text()).toBe('gz');
  });
});

describe('token store', () => {
  it('survives a reload through sessionStorage and tells listeners', () => {
    const storage = memoryStorage();
    const a = createTokenStore(storage);
    const seen: string[] = [];
    a.subscribe((t) => seen.push(t));
    a.set('abc');
    expect(createTokenStore(storage).get()).toBe('abc');
    a.clear();
    a.clear();
    expect(createTokenStore(storage).get()).toBe('');
    expect(seen).toEqual(['abc', '']);
  });
});
