import { useEffect, useState } from 'preact/hooks';
import type { FunctionComponent } from 'preact';
import { Accounts } from './pages/Accounts';
import { ForgotPassword, Login, ResetPassword } from './pages/Auth';
import { Chat } from './pages/Chat';
import { Clients } from './pages/Clients';
import { Firewall } from './pages/Firewall';
import { Maintenance } from './pages/Maintenance';
import { Network } from './pages/Network';
import { Overview } from './pages/Overview';
import { Services } from './pages/Services';
import { Sessions } from './pages/Sessions';
import { Subscribers } from './pages/Subscribers';
import { System } from './pages/System';
import { Vlans } from './pages/Vlans';
import {
  currentPage,
  isPublicPage,
  liveStatus,
  navigate,
  onRoute,
  refreshUnread,
  reloadSessions,
  tokens,
  unreadChats,
} from './state';
import { useValue } from './ui';

const PAGES: [string, string, FunctionComponent][] = [
  ['overview', 'Overview', Overview],
  ['sessions', 'Sessions', Sessions],
  ['clients', 'Clients', Clients],
  ['subscribers', 'Subscribers', Subscribers],
  ['vlans', 'VLANs', Vlans],
  ['chat', 'Chat', Chat],
  ['services', 'RADIUS & SNMP', Services],
  ['network', 'Network', Network],
  ['firewall', 'Firewall', Firewall],
  ['maintenance', 'Maintenance', Maintenance],
  ['system', 'System', System],
  ['accounts', 'Accounts', Accounts],
];

function useRoute(): string {
  const [page, setPage] = useState(currentPage());
  useEffect(() => onRoute(() => setPage(currentPage())), []);
  return page;
}

function useToken(): string {
  const [t, setT] = useState(tokens.get());
  useEffect(() => tokens.subscribe(setT), []);
  return t;
}

function Link(props: { page: string; label: string; active: boolean; badge?: number; onClick: () => void }) {
  return (
    <a
      href={`/admin/${props.page === 'overview' ? '' : props.page}`}
      class={props.active ? 'active' : ''}
      aria-current={props.active ? 'page' : undefined}
      onClick={(e) => {
        e.preventDefault();
        props.onClick();
        navigate(props.page === 'overview' ? '/' : `/${props.page}`);
      }}
    >
      {props.label}
      {!!props.badge && (
        <span class="badge" data-testid="unread-badge">
          {props.badge}
        </span>
      )}
    </a>
  );
}

function Shell(props: { page: string }) {
  const [menuOpen, setMenuOpen] = useState(false);
  const unread = useValue(unreadChats);
  const status = useValue(liveStatus);
  useEffect(() => {
    reloadSessions().catch(() => {});
    refreshUnread();
  }, []);
  const entry = PAGES.find(([id]) => id === props.page) ?? PAGES[0];
  const Page = entry[2];
  return (
    <div class="shell">
      <header class="top">
        <button class="menu-btn" aria-label="Menu" aria-expanded={menuOpen} onClick={() => setMenuOpen(!menuOpen)}>
          ☰
        </button>
        <span class="brand">Gateway</span>
        <span class={`live-dot ${status}`} title={`live updates: ${status}`} data-testid="live-status" data-status={status} />
        <button
          class="btn logout"
          onClick={() => {
            tokens.clear();
            navigate('/login', true);
          }}
        >
          Log out
        </button>
      </header>
      <nav class={`side ${menuOpen ? 'open' : ''}`}>
        {PAGES.map(([id, label]) => (
          <Link
            key={id}
            page={id}
            label={label}
            active={id === entry[0]}
            badge={id === 'chat' ? unread : undefined}
            onClick={() => setMenuOpen(false)}
          />
        ))}
      </nav>
      <main class="content">
        <h1>{entry[1]}</h1>
        <Page />
      </main>
    </div>
  );
}

export function App() {
  const page = useRoute();
  const token = useToken();
  useEffect(() => {
    if (!token && !isPublicPage(page)) navigate('/login', true);
  }, [token, page]);
  if (page === 'reset-password') return <ResetPassword />;
  if (page === 'forgot-password') return <ForgotPassword />;
  if (page === 'login' || !token) return <Login />;
  return <Shell page={page} />;
}
