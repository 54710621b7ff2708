import { useState } from 'preact/hooks';
import { errorsFor, SUBSCRIBER_FIELDS, type FormErrors } from '../fielderrors';
import { formatDateTime, formatKbps, fromLocalInput, toLocalInput } from '../format';
import { api } from '../state';
import {
  Button,
  Card,
  Confirm,
  ErrorBox,
  Field,
  KeyValues,
  Loading,
  Notice,
  Switch,
  inputChecked,
  inputValue,
  message,
  useAction,
  useAsync,
} from '../ui';

export interface Subscriber {
  id: number;
  username: string;
  password: string;
  planName: string;
  speedUpKbps: number;
  speedDownKbps: number;
  marketSpeedDownKbps: number;
  marketSpeedUpKbps: number;
  expiresAt: string;
  isActive: boolean;
  assignedIP: string;
  pppInterface: string;
  vlanId: number;
  connectedAt: string | null;
}

interface VlanRef {
  vlanId: number;
  name: string;
}

type Draft = Omit<Subscriber, 'id' | 'assignedIP' | 'pppInterface' | 'connectedAt'>;

function emptyDraft(): Draft {
  const month = new Date(Date.now() + 30 * 86400000).toISOString();
  return {
    username: '',
    password: '',
    planName: '',
    speedDownKbps: 10240,
    speedUpKbps: 5120,
    marketSpeedDownKbps: 0,
    marketSpeedUpKbps: 0,
    expiresAt: month,
    isActive: true,
    vlanId: 0,
  };
}

function SubscriberForm(props: { initial?: Subscriber; vlans: VlanRef[]; onDone: () => void; onCancel: () => void }) {
  const editing = !!props.initial;
  const [d, setD] = useState<Draft>(() => (props.initial ? { ...props.initial, password: '' } : emptyDraft()));
  const [errors, setErrors] = useState<FormErrors>({ field: '', message: '' });
  const [busy, setBusy] = useState(false);
  const set = (k: keyof Draft, v: unknown) => setD({ ...d, [k]: v });
  const num = (k: keyof Draft) => (e: Event) => set(k, Number(inputValue(e)) || 0);
  const at = (f: string) => (errors.field === f ? errors.message : '');

  async function submit(e: Event) {
    e.preventDefault();
    const expiresAt = fromLocalInput(toLocalInput(d.expiresAt));
    if (!expiresAt) return setErrors({ field: 'expiresAt', message: 'choose the expiry date' });
    setBusy(true);
    setErrors({ field: '', message: '' });
    try {
      const body = { ...d, expiresAt };
      if (editing) {
        const changes: Record<string, unknown> = { ...body };
        if (!changes.password) delete changes.password;
        await api.put(`/api/admin/subscribers/${props.initial!.id}`, changes);
      } else {
        await api.post('/api/admin/subscribers', body);
      }
      props.onDone();
    } catch (err) {
      setErrors(errorsFor(message(err), SUBSCRIBER_FIELDS));
    } finally {
      setBusy(false);
    }
  }

  return (
    <form class="form grid" onSubmit={submit} aria-label={editing ? 'Edit subscriber' : 'New subscriber'}>
      <Field label="Username" error={at('username')}>
        <input name="username" value={d.username} onInput={(e) => set('username', inputValue(e))} />
      </Field>
      <Field label={editing ? 'New password (empty: keep)' : 'Password'} error={at('password')}>
        <input name="password" value={d.password} onInput={(e) => set('password', inputValue(e))} />
      </Field>
      <Field label="Plan">
        <input name="planName" value={d.planName} onInput={(e) => set('planName', inputValue(e))} />
      </Field>
      <Field label="Download kbit/s">
        <input name="speedDownKbps" type="number" min="0" value={d.speedDownKbps} onInput={num('speedDownKbps')} />
      </Field>
      <Field label="Upload kbit/s">
        <input name="speedUpKbps" type="number" min="0" value={d.speedUpKbps} onInput={num('speedUpKbps')} />
      </Field>
      <Field label="Market download kbit/s" hint="0: no speed-test boost">
        <input type="number" min="0" value={d.marketSpeedDownKbps} onInput={num('marketSpeedDownKbps')} />
      </Field>
      <Field label="Market upload kbit/s">
        <input type="number" min="0" value={d.marketSpeedUpKbps} onInput={num('marketSpeedUpKbps')} />
      </Field>
      <Field label="Expires" error={at('expiresAt')}>
        <input
          name="expiresAt"
          type="datetime-local"
          value={toLocalInput(d.expiresAt)}
          onInput={(e) => set('expiresAt', fromLocalInput(inputValue(e)))}
        />
      </Field>
      <Field label="VLAN">
        <select value={String(d.vlanId)} onChange={(e) => set('vlanId', Number(inputValue(e)))}>
          <option value="0">main LAN</option>
          {props.vlans.map((v) => (
            <option key={v.vlanId} value={String(v.vlanId)}>
              {`${v.vlanId} ${v.name}`}
            </option>
          ))}
        </select>
      </Field>
      {editing && (
        <label class="check">
          <input type="checkbox" checked={d.isActive} onChange={(e) => set('isActive', inputChecked(e))} /> Active
        </label>
      )}
      <ErrorBox error={errors.field ? '' : errors.message} />
      <div class="actions">
        <Button onClick={props.onCancel}>Cancel</Button>
        <Button type="submit" kind="primary" busy={busy}>
          {editing ? 'Save' : 'Create subscriber'}
        </Button>
      </div>
    </form>
  );
}

function SubscriberItem(props: { s: Subscriber; onEdit: () => void; onChanged: () => void }) {
  const { s } = props;
  const [run, busy, error] = useAction();
  const [confirm, setConfirm] = useState(false);
  const online = !!s.pppInterface;
  return (
    <li class="item" data-username={s.username}>
      <div class="item-main">
        <strong>{s.username}</strong>
        {s.planName && <span class="tag">{s.planName}</span>}
        {!s.isActive && <span class="tag danger">inactive</span>}
        {online ? <span class="tag ok">online {s.assignedIP}</span> : <span class="muted">offline</span>}
      </div>
      <div class="item-figures">
        <span>
          {formatKbps(s.speedDownKbps)} ↓ {formatKbps(s.speedUpKbps)} ↑
        </span>
        {(s.marketSpeedDownKbps > 0 || s.marketSpeedUpKbps > 0) && (
          <span>
            <span class="label">Market </span>
            {formatKbps(s.marketSpeedDownKbps)} ↓ {formatKbps(s.marketSpeedUpKbps)} ↑
          </span>
        )}
        <span>
          <span class="label">Expires </span>
          {formatDateTime(s.expiresAt)}
        </span>
        {s.vlanId > 0 && <span>VLAN {s.vlanId}</span>}
      </div>
      <div class="buttons">
        <Button onClick={props.onEdit}>Edit</Button>
        {online && (
          <Button busy={busy} onClick={() => run(() => api.post(`/api/admin/subscribers/${s.id}/disconnect`).then(props.onChanged))}>
            Disconnect
          </Button>
        )}
        <Button kind="danger" onClick={() => setConfirm(true)}>
          Delete
        </Button>
      </div>
      <ErrorBox error={confirm ? '' : error} />
      {confirm && (
        <Confirm
          title="Delete subscriber"
          text={`Delete ${s.username}? The account stops working at once.`}
          confirmLabel="Delete"
          busy={busy}
          error={error}
          onCancel={() => setConfirm(false)}
          onConfirm={() =>
            run(() => api.del(`/api/admin/subscribers/${s.id}`)).then((ok) => {
              if (ok) {
                setConfirm(false);
                props.onChanged();
              }
            })
          }
        />
      )}
    </li>
  );
}

interface PPPoEStatus {
  enabled: boolean;
  running: boolean;
  totalSubs: number;
  activeSubs: number;
  connectedSubs: number;
  interface: string;
}

function PPPoEPanel() {
  const status = useAsync(() => api.get<PPPoEStatus>('/api/admin/pppoe/status'));
  const ifaces = useAsync(() => api.get<string[]>('/api/admin/pppoe/interfaces'));
  const [run, busy, error] = useAction();
  const [cfg, setCfg] = useState({ interface: '', ipPoolStart: '', ipPoolEnd: '', localIP: '' });
  const [saved, setSaved] = useState('');
  const s = status.data;
  return (
    <Card title="PPPoE server">
      <ErrorBox error={status.error || error} />
      {s ? (
        <>
          <Switch
            checked={s.enabled}
            label={s.running ? 'Enabled, running' : s.enabled ? 'Enabled, not running' : 'Disabled'}
            busy={busy}
            onChange={(enabled) => run(() => api.post('/api/admin/pppoe/toggle', { enabled }).then(status.reload))}
          />
          <KeyValues
            rows={[
              ['Interface', s.interface],
              ['Subscribers', String(s.totalSubs)],
              ['Active', String(s.activeSubs)],
              ['Connected', String(s.connectedSubs)],
            ]}
          />
        </>
      ) : (
        <Loading />
      )}
      <form
        class="form grid"
        onSubmit={(e) => {
          e.preventDefault();
          setSaved('');
          run(() => api.post('/api/admin/pppoe/config', cfg)).then((ok) => {
            if (ok) {
              setSaved('Saved.');
              status.reload();
            }
          });
        }}
      >
        <Field label="Interface" hint="empty: keep">
          <select value={cfg.interface} onChange={(e) => setCfg({ ...cfg, interface: inputValue(e) })}>
            <option value="">(keep {s?.interface ?? ''})</option>
            {(ifaces.data ?? []).map((i) => (
              <option key={i} value={i}>
                {i}
              </option>
            ))}
          </select>
        </Field>
        <Field label="Pool start" hint="empty: keep">
          <input value={cfg.ipPoolStart} onInput={(e) => setCfg({ ...cfg, ipPoolStart: inputValue(e) })} />
        </Field>
        <Field label="Pool end" hint="empty: keep">
          <input value={cfg.ipPoolEnd} onInput={(e) => setCfg({ ...cfg, ipPoolEnd: inputValue(e) })} />
        </Field>
        <Field label="Local IP" hint="empty: keep">
          <input value={cfg.localIP} onInput={(e) => setCfg({ ...cfg, localIP: inputValue(e) })} />
        </Field>
        <div class="actions">
          <Button type="submit" busy={busy}>
            Save PPPoE settings
          </Button>
        </div>
        <Notice text={saved} />
      </form>
    </Card>
  );
}

export function Subscribers() {
  const list = useAsync(() => api.get<Subscriber[]>('/api/admin/subscribers'));
  const vlans = useAsync(() => api.get<VlanRef[]>('/api/admin/vlans').catch(() => [] as VlanRef[]));
  const [editing, setEditing] = useState<Subscriber | 'new' | null>(null);
  const subs = list.data ?? [];
  return (
    <>
      <Card
        title={`Subscribers (${subs.length})`}
        actions={
          !editing && (
            <Button kind="primary" onClick={() => setEditing('new')}>
              New subscriber
            </Button>
          )
        }
      >
        <ErrorBox error={list.error} />
        {editing && (
          <SubscriberForm
            key={editing === 'new' ? 'new' : editing.id}
            initial={editing === 'new' ? undefined : editing}
            vlans={vlans.data ?? []}
            onCancel={() => setEditing(null)}
            onDone={() => {
              setEditing(null);
              list.reload();
            }}
          />
        )}
        {list.loading && !list.data && <Loading />}
        <ul class="list" data-testid="subscribers">
          {subs.map((s) => (
            <SubscriberItem key={s.id} s={s} onEdit={() => setEditing(s)} onChanged={list.reload} />
          ))}
        </ul>
      </Card>
      <PPPoEPanel />
    </>
  );
}
