import { useEffect, useState } from 'preact/hooks';
import { api } from '../state';
import { Button, Card, ErrorBox, Field, KeyValues, Loading, Notice, inputChecked, inputValue, useAction, useAsync } from '../ui';

type Obj = Record<string, any>;

interface NetworkReply {
  config: Obj;
  status: Obj;
}

// Nested status values as "a.b: value" lines of text.
export function flatten(value: unknown, prefix = ''): [string, string][] {
  if (value === null || value === undefined) return [[prefix, '']];
  if (Array.isArray(value)) {
    if (value.every((v) => typeof v !== 'object' || v === null)) return [[prefix, value.join(', ')]];
    return value.flatMap((v, i) => flatten(v, `${prefix}[${i}]`));
  }
  if (typeof value === 'object') {
    const entries = Object.entries(value as Obj);
    if (entries.length === 0) return [[prefix, '']];
    return entries.flatMap(([k, v]) => flatten(v, prefix ? `${prefix}.${k}` : k));
  }
  return [[prefix, String(value)]];
}

function NetworkConfig() {
  const net = useAsync(() => api.get<NetworkReply>('/api/admin/network'));
  const [cfg, setCfg] = useState<Obj | null>(null);
  const [run, busy, error] = useAction();
  const [done, setDone] = useState('');
  useEffect(() => {
    if (net.data && !cfg) setCfg(structuredCloneSafe(net.data.config));
  }, [net.data]);

  if (!cfg) return <Card title="Network">{net.error ? <ErrorBox error={net.error} /> : <Loading />}</Card>;
  const wan = cfg.wan ?? {};
  const lan = cfg.lan ?? {};
  const hs = cfg.hotspot ?? {};
  const set = (section: string, key: string, v: unknown) => setCfg({ ...cfg, [section]: { ...(cfg[section] ?? {}), [key]: v } });
  const text = (section: string, key: string, label: string, obj: Obj, type = 'text') => (
    <Field label={label}>
      <input type={type} value={obj[key] ?? ''} onInput={(e) => set(section, key, type === 'number' ? Number(inputValue(e)) || 0 : inputValue(e))} />
    </Field>
  );

  return (
    <>
      <Card title="Network configuration">
        <form
          class="form grid"
          onSubmit={(e) => {
            e.preventDefault();
            setDone('');
            run(() => api.post('/api/admin/network', { mode: cfg.mode ?? '', wan, lan, hotspot: hs })).then((ok) => {
              if (ok) {
                setDone('Network configuration applied.');
                net.reload();
              }
            });
          }}
        >
          <Field label="Mode">
            <input value={cfg.mode ?? ''} onInput={(e) => setCfg({ ...cfg, mode: inputValue(e) })} />
          </Field>
          <h3 class="span">WAN</h3>
          {text('wan', 'interface', 'WAN interface', wan)}
          <Field label="WAN type">
            <select value={wan.type ?? 'dhcp'} onChange={(e) => set('wan', 'type', inputValue(e))}>
              {['dhcp', 'static', 'pppoe'].map((t) => (
                <option key={t}>{t}</option>
              ))}
            </select>
          </Field>
          {wan.type === 'static' && (
            <>
              {text('wan', 'ip', 'WAN IP', wan)}
              {text('wan', 'netmask', 'WAN netmask', wan)}
              {text('wan', 'gateway', 'WAN gateway', wan)}
              {text('wan', 'dns', 'DNS', wan)}
            </>
          )}
          {wan.type === 'pppoe' && (
            <>
              {text('wan', 'pppoeUser', 'PPPoE user', wan)}
              {text('wan', 'pppoePass', 'PPPoE password', wan, 'password')}
            </>
          )}
          {text('wan', 'vlan', 'WAN VLAN (0: none)', wan, 'number')}
          <h3 class="span">LAN</h3>
          {text('lan', 'interface', 'LAN interface', lan)}
          {text('lan', 'ip', 'LAN IP', lan)}
          {text('lan', 'netmask', 'LAN netmask', lan)}
          {text('lan', 'dhcpStart', 'DHCP start', lan)}
          {text('lan', 'dhcpEnd', 'DHCP end', lan)}
          <h3 class="span">Wi-Fi hotspot</h3>
          {text('hotspot', 'ssid', 'SSID', hs)}
          {text('hotspot', 'password', 'Wi-Fi password', hs, 'password')}
          {text('hotspot', 'channel', 'Channel', hs, 'number')}
          <label class="check">
            <input type="checkbox" checked={!!hs.hidden} onChange={(e) => set('hotspot', 'hidden', inputChecked(e))} /> Hidden SSID
          </label>
          <ErrorBox error={error} />
          <div class="actions">
            <Button type="submit" kind="primary" busy={busy}>
              Apply network configuration
            </Button>
          </div>
          {busy && <p class="muted">Applying; the gateway may drop connections for a moment.</p>}
          <Notice text={done} />
        </form>
      </Card>
      <Card title="Network status">
        <KeyValues rows={flatten(net.data?.status ?? {})} />
      </Card>
    </>
  );
}

function structuredCloneSafe<T>(v: T): T {
  return JSON.parse(JSON.stringify(v ?? {}));
}

const KNOWN: [string, string, string?][] = [
  ['portal_name', 'Portal name'],
  ['ssid', 'SSID'],
  ['portal_announcement', 'Portal announcement'],
  ['portal_redirect_url', 'Redirect after sign-in'],
  ['billing_mode', 'Billing mode', 'time or data'],
  ['global_down_kbps', 'Total download kbit/s'],
  ['global_up_kbps', 'Total upload kbit/s'],
  ['default_user_down_kbps', 'Default client download kbit/s'],
  ['default_user_up_kbps', 'Default client upload kbit/s'],
  ['wifi_channel', 'Wi-Fi channel'],
];

function Settings() {
  const settings = useAsync(() => api.get<Obj>('/api/admin/settings'));
  const [changes, setChanges] = useState<Record<string, string>>({});
  const [newKey, setNewKey] = useState('');
  const [newValue, setNewValue] = useState('');
  const [run, busy, error] = useAction();
  const [done, setDone] = useState('');
  const s = settings.data;
  if (!s) return <Card title="Settings">{settings.error ? <ErrorBox error={settings.error} /> : <Loading />}</Card>;
  const value = (k: string) => (k in changes ? changes[k] : s[k] === undefined || s[k] === null ? '' : String(s[k]));
  const known = new Set(KNOWN.map(([k]) => k).concat('anti_hotspot'));
  const others = Object.keys(s).filter((k) => !known.has(k)).sort();
  const antiHotspot = value('anti_hotspot') === 'true' || value('anti_hotspot') === '1';

  return (
    <Card title="Settings">
      <form
        class="form grid"
        onSubmit={(e) => {
          e.preventDefault();
          setDone('');
          const body = { ...changes };
          if (newKey.trim()) body[newKey.trim()] = newValue;
          run(() => api.put('/api/admin/settings', body)).then((ok) => {
            if (ok) {
              setChanges({});
              setNewKey('');
              setNewValue('');
              setDone('Settings saved.');
              settings.reload();
            }
          });
        }}
      >
        {KNOWN.map(([k, label, hint]) => (
          <Field key={k} label={label} hint={hint}>
            <input value={value(k)} onInput={(e) => setChanges({ ...changes, [k]: inputValue(e) })} />
          </Field>
        ))}
        <label class="check">
          <input
            type="checkbox"
            checked={antiHotspot}
            onChange={(e) => setChanges({ ...changes, anti_hotspot: inputChecked(e) ? 'true' : 'false' })}
          />{' '}
          Block shared connections (anti-hotspot)
        </label>
        {others.map((k) => (
          <Field key={k} label={k}>
            <input value={value(k)} onInput={(e) => setChanges({ ...changes, [k]: inputValue(e) })} />
          </Field>
        ))}
        <Field label="New setting key">
          <input value={newKey} onInput={(e) => setNewKey(inputValue(e))} />
        </Field>
        <Field label="New setting value">
          <input value={newValue} onInput={(e) => setNewValue(inputValue(e))} />
        </Field>
        <ErrorBox error={error} />
        <div class="actions">
          <Button type="submit" kind="primary" busy={busy} disabled={!Object.keys(changes).length && !newKey.trim()}>
            Save settings
          </Button>
        </div>
        <Notice text={done} />
      </form>
    </Card>
  );
}

export function Network() {
  return (
    <>
      <NetworkConfig />
      <Settings />
    </>
  );
}
