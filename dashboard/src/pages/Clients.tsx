import { useState } from 'preact/hooks';
import { formatBytes, formatDateTime, formatPesos } from '../format';
import { api } from '../state';
import { Button, Card, ErrorBox, Loading, useAction, useAsync } from '../ui';

interface ClientRow {
  id: number;
  mac: string;
  ipAddress: string;
  hostname: string;
  vendor: string;
  lastSeen: string;
  totalSpent: number;
  totalTimeSecs: number;
  totalDataBytes: number;
  isBlocked: boolean;
}

interface ClientPage {
  clients: ClientRow[];
  total: number;
  page: number;
  limit: number;
}

const LIMIT = 25;

function ClientItem(props: { c: ClientRow; onChanged: () => void }) {
  const { c } = props;
  const [run, busy, error] = useAction();
  const toggle = () =>
    run(async () => {
      await api.post(`/api/admin/clients/${encodeURIComponent(c.mac)}/${c.isBlocked ? 'unblock' : 'block'}`);
      props.onChanged();
    });
  return (
    <li class={`item ${c.isBlocked ? 'blocked' : ''}`} data-mac={c.mac}>
      <div class="item-main">
        <strong class="mono">{c.mac}</strong>
        <span class="muted">{c.ipAddress}</span>
        {c.hostname && <span>{c.hostname}</span>}
        {c.isBlocked && <span class="tag danger">blocked</span>}
      </div>
      <div class="item-figures">
        <span>
          <span class="label">Last seen </span>
          {formatDateTime(c.lastSeen)}
        </span>
        <span>
          <span class="label">Spent </span>
          {formatPesos(c.totalSpent)}
        </span>
        <span>
          <span class="label">Data </span>
          {formatBytes(c.totalDataBytes)}
        </span>
      </div>
      <div class="buttons">
        <Button kind={c.isBlocked ? '' : 'danger'} busy={busy} onClick={toggle}>
          {c.isBlocked ? 'Unblock' : 'Block'}
        </Button>
      </div>
      <ErrorBox error={error} />
    </li>
  );
}

export function Clients() {
  const [page, setPage] = useState(1);
  const list = useAsync(() => api.get<ClientPage>(`/api/admin/clients?page=${page}&limit=${LIMIT}`), [page]);
  const d = list.data;
  const pages = d ? Math.max(1, Math.ceil(d.total / LIMIT)) : 1;
  return (
    <Card title={`Client devices${d ? ` (${d.total})` : ''}`}>
      <ErrorBox error={list.error} />
      {list.loading && !d && <Loading />}
      <ul class="list">
        {d?.clients.map((c) => (
          <ClientItem key={c.mac} c={c} onChanged={list.reload} />
        ))}
      </ul>
      <nav class="pager" aria-label="Pages">
        <Button disabled={page <= 1} onClick={() => setPage(page - 1)}>
          Previous
        </Button>
        <span>
          Page {page} of {pages}
        </span>
        <Button disabled={page >= pages} onClick={() => setPage(page + 1)}>
          Next
        </Button>
      </nav>
    </Card>
  );
}
