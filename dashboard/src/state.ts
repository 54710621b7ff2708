import { createApi } from './api';
import { adminSocketURL, LiveConnection, type SocketLike } from './live';
import { SessionStore, Ticker, type SessionRow } from './sessions';
import { createTokenStore } from './token';

// The application's single instances, wired once.

function storage(): Storage | null {
  try {
    return window.sessionStorage;
  } catch {
    return null;
  }
}

export const tokens = createTokenStore(storage());

const routeListeners = new Set<() => void>();

export function navigate(path: string, replace = false) {
  const url = '/admin' + (path.startsWith('/') ? path : '/' + path);
  if (replace) history.replaceState(null, '', url);
  else history.pushState(null, '', url);
  routeListeners.forEach((fn) => fn());
}

export function onRoute(fn: () => void): () => void {
  routeListeners.add(fn);
  window.addEventListener('popstate', fn);
  return () => {
    routeListeners.delete(fn);
    window.removeEventListener('popstate', fn);
  };
}

export function currentPage(): string {
  return location.pathname.replace(/^\/admin\/?/, '').split('/')[0] || 'overview';
}

const PUBLIC_PAGES = new Set(['login', 'forgot-password', 'reset-password']);
export const isPublicPage = (page: string) => PUBLIC_PAGES.has(page);

export const api = createApi({
  fetch: (input, init) => fetch(input, init),
  tokens,
  onUnauthorized: () => {
    if (!isPublicPage(currentPage())) navigate('/login', true);
  },
});

export const live = new LiveConnection({
  url: adminSocketURL(location),
  token: () => tokens.get(),
  factory: (url, protocols) => new WebSocket(url, protocols) as unknown as SocketLike,
});

export const sessions = new SessionStore();
export const ticker = new Ticker();

// Events come in bursts of one per session each second; they go into the store directly.
live.on('*', (data, event) => {
  if (event.startsWith('session:')) sessions.apply(event, data, Date.now());
});

export async function reloadSessions() {
  const asked = Date.now();
  const rows = await api.get<SessionRow[]>('/api/admin/sessions');
  sessions.load(Array.isArray(rows) ? rows : [], Date.now(), asked);
}

// After a reconnect the table may have missed arrivals and departures.
live.on('live:open', () => {
  reloadSessions().catch(() => {});
});

tokens.subscribe((t) => {
  if (t) live.start();
  else live.stop();
});

// A value that components can follow.
export class Value<T> {
  private listeners = new Set<(v: T) => void>();
  constructor(private v: T) {}
  get(): T {
    return this.v;
  }
  set(v: T) {
    if (Object.is(v, this.v)) return;
    this.v = v;
    this.listeners.forEach((fn) => fn(v));
  }
  subscribe(fn: (v: T) => void): () => void {
    this.listeners.add(fn);
    return () => this.listeners.delete(fn);
  }
}

export const unreadChats = new Value(0);
export const liveStatus = new Value(live.status);
live.onStatus((s) => liveStatus.set(s));

export async function refreshUnread() {
  try {
    const r = await api.get<{ unreadCount: number }>('/api/admin/chat/unread');
    unreadChats.set(r?.unreadCount ?? 0);
  } catch {
    // the badge keeps its last value
  }
}

// Devices that wrote since the page opened, until their conversation is opened.
export const chatWaiting = new Value<ReadonlySet<string>>(new Set());

live.on('chat:message', (m) => {
  refreshUnread();
  if (m?.sender === 'client' && typeof m.clientMac === 'string' && !chatWaiting.get().has(m.clientMac)) {
    chatWaiting.set(new Set([...chatWaiting.get(), m.clientMac]));
  }
});

export function chatSeen(mac: string) {
  const w = chatWaiting.get();
  if (!w.has(mac)) return;
  const n = new Set(w);
  n.delete(mac);
  chatWaiting.set(n);
}
