import { useState } from 'preact/hooks';
import { formatBytes, formatDateTime } from '../format';
import { api } from '../state';
import { Button, Card, ErrorBox, KeyValues, Loading, Switch, useAction, useAsync } from '../ui';

interface RadiusStatus {
  available: boolean;
  enabled: boolean;
  running: boolean;
  authSuccess?: number;
  authReject?: number;
  acctRecords?: number;
}

interface AcctRecord {
  id: number;
  username: string;
  sessionId: string;
  framedIpAddress: string;
  acctStatusType: string;
  inputOctets: number;
  outputOctets: number;
  sessionTime: number;
  terminateCause: string;
  timestamp: string;
}

interface AcctPage {
  records: AcctRecord[];
  total: number;
  limit: number;
  offset: number;
}

const PAGE = 50;

function Radius() {
  const status = useAsync(() => api.get<RadiusStatus>('/api/admin/radius/status'));
  const [offset, setOffset] = useState(0);
  const acct = useAsync(() => api.get<AcctPage>(`/api/admin/radius/accounting?limit=${PAGE}&offset=${offset}`), [offset]);
  const [run, busy, error] = useAction();
  const s = status.data;
  const a = acct.data;
  return (
    <>
      <Card title="RADIUS server">
        <ErrorBox error={status.error || error} />
        {!s ? (
          <Loading />
        ) : !s.available ? (
          <p class="muted">RADIUS is not available on this gateway.</p>
        ) : (
          <>
            <Switch
              checked={s.enabled}
              busy={busy}
              label={s.running ? 'Enabled, running' : s.enabled ? 'Enabled, not running' : 'Disabled'}
              onChange={(enabled) => run(() => api.post('/api/admin/radius/toggle', { enabled })).then(status.reload)}
            />
            <KeyValues
              rows={[
                ['Accepted', String(s.authSuccess ?? 0)],
                ['Rejected', String(s.authReject ?? 0)],
                ['Accounting records', String(s.acctRecords ?? 0)],
              ]}
            />
          </>
        )}
      </Card>
      <Card title={`Accounting records${a ? ` (${a.total})` : ''}`}>
        <ErrorBox error={acct.error} />
        {acct.loading && !a && <Loading />}
        <ul class="list">
          {a?.records.map((r) => (
            <li class="item" key={r.id}>
              <div class="item-main">
                <strong>{r.username}</strong>
                <span class="tag">{r.acctStatusType}</span>
                <span class="muted">{formatDateTime(r.timestamp)}</span>
              </div>
              <div class="item-figures">
                <span>{r.framedIpAddress}</span>
                <span>↓ {formatBytes(r.outputOctets)}</span>
                <span>↑ {formatBytes(r.inputOctets)}</span>
                <span>{Math.round(r.sessionTime / 60)} min</span>
                {r.terminateCause && <span>{r.terminateCause}</span>}
              </div>
            </li>
          ))}
        </ul>
        {a && a.total > PAGE && (
          <nav class="pager">
            <Button disabled={offset === 0} onClick={() => setOffset(Math.max(0, offset - PAGE))}>
              Newer
            </Button>
            <span>
              {offset + 1}–{Math.min(a.total, offset + PAGE)} of {a.total}
            </span>
            <Button disabled={offset + PAGE >= a.total} onClick={() => setOffset(offset + PAGE)}>
              Older
            </Button>
          </nav>
        )}
      </Card>
    </>
  );
}

interface SnmpStatus {
  enabled: boolean;
  running: boolean;
  port: number;
  community: string;
}

function Snmp() {
  const status = useAsync(() => api.get<SnmpStatus>('/api/admin/snmp/status'));
  const [run, busy, error] = useAction();
  const s = status.data;
  return (
    <Card title="SNMP agent">
      <ErrorBox error={status.error || error} />
      {!s ? (
        <Loading />
      ) : (
        <>
          <Switch
            checked={s.enabled}
            busy={busy}
            label={s.running ? 'Enabled, running' : s.enabled ? 'Enabled, not running' : 'Disabled'}
            onChange={(enabled) => run(() => api.post('/api/admin/snmp/toggle', { enabled })).then(status.reload)}
          />
          <KeyValues
            rows={[
              ['Port', String(s.port)],
              ['Community', s.community],
            ]}
          />
        </>
      )}
    </Card>
  );
}

export function Services() {
  return (
    <>
      <Radius />
      <Snmp />
    </>
  );
}
