import { Component } from 'preact';
import { useEffect, useState } from 'preact/hooks';
import { formatBytes, formatKbps, formatRemaining } from '../format';
import { useSessionList, useTick } from '../live-hooks';
import { remainingAt, type LiveSession } from '../sessions';
import { api, liveStatus, reloadSessions, sessions } from '../state';
import { Button, Card, ErrorBox, Field, inputValue, useAction, useValue } from '../ui';

const MAC_RE = /^([0-9A-Fa-f]{2}[:-]){5}[0-9A-Fa-f]{2}$/;

// Time and data left follow the shared one-second clock and read the newest entry then: ticks
// update the store without redrawing rows.
function LiveFigures(props: { mac: string }) {
  const now = useTick();
  const s = sessions.get(props.mac);
  if (!s) return null;
  return (
    <>
      <span>
        <span class="label">Left </span>
        <span class="countdown">{formatRemaining(remainingAt(s, now))}</span>
      </span>
      <span>
        <span class="label">Data </span>
        {s.dataLimit > 0 ? `${formatBytes(s.dataUsed)} / ${formatBytes(s.dataLimit)}` : formatBytes(s.dataUsed)}
      </span>
    </>
  );
}

function SessionActions(props: { s: LiveSession }) {
  const { s } = props;
  const [run, busy, error] = useAction();
  const [panel, setPanel] = useState<'' | 'extend' | 'transfer'>('');
  const [minutes, setMinutes] = useState('30');
  const [newMac, setNewMac] = useState('');
  const [newIp, setNewIp] = useState('');
  const [fieldError, setFieldError] = useState('');
  const path = `/api/admin/sessions/${encodeURIComponent(s.mac)}`;

  const act = (what: string, body?: unknown) => run(() => api.post(`${path}/${what}`, body));

  async function extend(e: Event) {
    e.preventDefault();
    const m = Number(minutes);
    if (!Number.isInteger(m) || m <= 0) return setFieldError('minutes must be a whole number above 0');
    setFieldError('');
    if (await act('extend', { minutes: m })) setPanel('');
  }

  async function transfer(e: Event) {
    e.preventDefault();
    if (!MAC_RE.test(newMac.trim())) return setFieldError('enter the new device’s MAC address');
    setFieldError('');
    if (await act('transfer', { newMac: newMac.trim(), newIp: newIp.trim() })) {
      setPanel('');
      reloadSessions().catch(() => {});
    }
  }

  return (
    <div class="row-actions">
      <div class="buttons">
        {s.paused ? (
          <Button busy={busy} onClick={() => act('resume')}>
            Resume
          </Button>
        ) : (
          <Button busy={busy} onClick={() => act('pause')}>
            Pause
          </Button>
        )}
        <Button onClick={() => setPanel(panel === 'extend' ? '' : 'extend')}>Extend</Button>
        <Button onClick={() => setPanel(panel === 'transfer' ? '' : 'transfer')}>Transfer</Button>
        <Button kind="danger" busy={busy} onClick={() => act('kick')}>
          Kick
        </Button>
      </div>
      {panel === 'extend' && (
        <form class="inline-form" onSubmit={extend}>
          <Field label="Minutes to add" error={fieldError}>
            <input type="number" min="1" max="1440" value={minutes} onInput={(e) => setMinutes(inputValue(e))} />
          </Field>
          <Button type="submit" kind="primary" busy={busy}>
            Add time
          </Button>
        </form>
      )}
      {panel === 'transfer' && (
        <form class="inline-form" onSubmit={transfer}>
          <Field label="New device MAC" error={fieldError}>
            <input value={newMac} placeholder="AA:BB:CC:DD:EE:FF" onInput={(e) => setNewMac(inputValue(e))} />
          </Field>
          <Field label="New device IP (optional)">
            <input value={newIp} onInput={(e) => setNewIp(inputValue(e))} />
          </Field>
          <Button type="submit" kind="primary" busy={busy}>
            Move session
          </Button>
        </form>
      )}
      <ErrorBox error={error} />
    </div>
  );
}

function SessionView(props: { mac: string }) {
  const [, setVersion] = useState(0);
  useEffect(() => sessions.subscribeRow(props.mac, () => setVersion((v) => v + 1)), [props.mac]);
  const s = sessions.get(props.mac);
  if (!s) return null;
  return (
    <li class={`item session ${s.paused ? 'paused' : ''}`} data-mac={s.mac}>
      <div class="item-main">
        <strong class="mono">{s.mac}</strong>
        <span class="muted">{s.ip}</span>
        {s.type && <span class="tag">{s.type}</span>}
        {s.paused && <span class="tag warn">paused</span>}
      </div>
      <div class="item-figures">
        <LiveFigures mac={s.mac} />
        {(s.speedDown > 0 || s.speedUp > 0) && (
          <span>
            <span class="label">Speed </span>
            {formatKbps(s.speedDown)} ↓ {formatKbps(s.speedUp)} ↑
          </span>
        )}
      </div>
      <SessionActions s={s} />
    </li>
  );
}

// A row redraws only for its own session's changes, never because the list changed around it.
class SessionRow extends Component<{ mac: string }> {
  shouldComponentUpdate(next: { mac: string }) {
    return next.mac !== this.props.mac;
  }
  render() {
    return <SessionView mac={this.props.mac} />;
  }
}

export function Sessions() {
  const macs = useSessionList();
  const status = useValue(liveStatus);
  const [run, busy, error] = useAction();
  const [filter, setFilter] = useState('');
  useEffect(() => {
    run(reloadSessions);
  }, []);
  const f = filter.trim().toUpperCase();
  const shown = f ? macs.filter((m) => m.includes(f) || (sessions.get(m)?.ip ?? '').includes(f)) : macs;
  return (
    <Card
      title={`Hotspot sessions (${macs.length})`}
      actions={
        <>
          <span class={`live-dot ${status}`} title={`live updates: ${status}`} />
          <Button busy={busy} onClick={() => run(reloadSessions)}>
            Refresh
          </Button>
        </>
      }
    >
      <ErrorBox error={error} />
      {macs.length > 8 && (
        <input class="filter" placeholder="Filter by MAC or IP" value={filter} onInput={(e) => setFilter(inputValue(e))} />
      )}
      {macs.length === 0 && !busy && <p class="muted">No running sessions.</p>}
      <ul class="list" data-testid="sessions">
        {shown.map((mac) => (
          <SessionRow key={mac} mac={mac} />
        ))}
      </ul>
    </Card>
  );
}
