import { useEffect, useState } from 'preact/hooks';
import { api } from '../state';
import { Button, Card, ErrorBox, Field, Loading, Notice, Switch, inputValue, useAction, useAsync } from '../ui';

interface DomainEntry {
  id: number;
  domain: string;
  ip: string;
  isActive: boolean;
}

function DomainList(props: { title: string; path: string; intro: string }) {
  const list = useAsync(() => api.get<DomainEntry[]>(props.path));
  const [domain, setDomain] = useState('');
  const [run, busy, error] = useAction();
  return (
    <Card title={props.title}>
      <p class="muted">{props.intro}</p>
      <ErrorBox error={list.error || error} />
      {list.loading && !list.data && <Loading />}
      <ul class="list">
        {(list.data ?? []).map((d) => (
          <li class="item" key={d.id}>
            <div class="item-main">
              <strong>{d.domain}</strong>
              <span class="muted">{d.ip || 'not resolved'}</span>
            </div>
            <div class="buttons">
              <Button kind="danger" busy={busy} onClick={() => run(() => api.del(`${props.path}/${d.id}`).then(list.reload))}>
                Remove
              </Button>
            </div>
          </li>
        ))}
      </ul>
      <form
        class="inline-form"
        onSubmit={(e) => {
          e.preventDefault();
          run(() => api.post(props.path, { domain: domain.trim() })).then((ok) => {
            if (ok) {
              setDomain('');
              list.reload();
            }
          });
        }}
      >
        <Field label="Domain">
          <input value={domain} placeholder="example.com" onInput={(e) => setDomain(inputValue(e))} />
        </Field>
        <Button type="submit" kind="primary" busy={busy} disabled={!domain.trim()}>
          Add
        </Button>
      </form>
    </Card>
  );
}

const PORT_SPEC = /^\d+(-\d+)?\/(tcp|udp)$/;

function PortPriority() {
  const pp = useAsync(() => api.get<{ enabled: boolean; gamePorts: string[] | null }>('/api/admin/port-priority'));
  const [ports, setPorts] = useState('');
  const [run, busy, error, setError] = useAction();
  const [done, setDone] = useState('');
  useEffect(() => {
    if (pp.data) setPorts((pp.data.gamePorts ?? []).join('\n'));
  }, [pp.data]);
  const save = (body: { enabled?: boolean; gamePorts?: string[] }) => {
    setDone('');
    run(async () => pp.set(await api.post('/api/admin/port-priority', body))).then((ok) => ok && setDone('Saved.'));
  };
  return (
    <Card title="Game-port priority">
      <ErrorBox error={pp.error || error} />
      {!pp.data ? (
        <Loading />
      ) : (
        <>
          <Switch checked={pp.data.enabled} busy={busy} label="Prioritise game traffic" onChange={(enabled) => save({ enabled })} />
          <Field label="Ports, one a line" hint="e.g. 5001-5004/udp">
            <textarea rows={4} value={ports} onInput={(e) => setPorts(inputValue(e))} />
          </Field>
          <Button
            busy={busy}
            onClick={() => {
              const list = ports.split(/[\s,]+/).filter(Boolean);
              const bad = list.find((p) => !PORT_SPEC.test(p));
              if (bad) return setError(`invalid port spec "${bad}" — use format like 5001-5004/udp`);
              save({ gamePorts: list });
            }}
          >
            Save ports
          </Button>
          <Notice text={done} />
        </>
      )}
    </Card>
  );
}

function Dmz() {
  const dmz = useAsync(() => api.get<{ enabled: boolean; hostIP: string }>('/api/admin/dmz'));
  const [host, setHost] = useState('');
  const [run, busy, error] = useAction();
  useEffect(() => {
    if (dmz.data) setHost(dmz.data.hostIP ?? '');
  }, [dmz.data]);
  const d = dmz.data;
  return (
    <Card title="DMZ host">
      <ErrorBox error={dmz.error} />
      {!d ? (
        <Loading />
      ) : (
        <>
          <p>{d.enabled ? `Unsolicited inbound traffic goes to ${d.hostIP}.` : 'No DMZ host.'}</p>
          <Field label="LAN host IP" error={error}>
            <input value={host} onInput={(e) => setHost(inputValue(e))} />
          </Field>
          <div class="buttons">
            <Button kind="primary" busy={busy} onClick={() => run(async () => dmz.set(await api.post('/api/admin/dmz', { enabled: true, hostIP: host.trim() })))}>
              {d.enabled ? 'Change DMZ host' : 'Enable DMZ'}
            </Button>
            {d.enabled && (
              <Button busy={busy} onClick={() => run(async () => dmz.set(await api.post('/api/admin/dmz', { enabled: false, hostIP: '' })))}>
                Disable DMZ
              </Button>
            )}
          </div>
        </>
      )}
    </Card>
  );
}

export function Firewall() {
  return (
    <>
      <DomainList title="Walled garden" path="/api/admin/walled-garden" intro="Sites every client may reach before signing in." />
      <DomainList title="Blocked sites" path="/api/admin/site-blocks" intro="Sites no client may reach." />
      <PortPriority />
      <Dmz />
    </>
  );
}
