import { useState } from 'preact/hooks';
import { errorsFor, VLAN_FIELDS, type FormErrors } from '../fielderrors';
import { formatKbps } from '../format';
import { api } from '../state';
import { Button, Card, Confirm, ErrorBox, Field, Loading, inputChecked, inputValue, message, useAction, useAsync } from '../ui';

export interface Vlan {
  id: number;
  vlanId: number;
  name: string;
  subnet: string;
  gatewayIp: string;
  dhcpStart: string;
  dhcpEnd: string;
  speedDownKbps: number;
  speedUpKbps: number;
  enabled: boolean;
  captivePortal: boolean;
  isolated: boolean;
  slotNumber: number;
  pppoeEnabled: boolean;
  pppoePoolStart: string;
  pppoePoolEnd: string;
  pppoeLocalIp: string;
}

type Draft = Omit<Vlan, 'id'>;

const EMPTY: Draft = {
  vlanId: 10,
  name: '',
  subnet: '192.168.10.0/24',
  gatewayIp: '192.168.10.1',
  dhcpStart: '192.168.10.100',
  dhcpEnd: '192.168.10.200',
  speedDownKbps: 0,
  speedUpKbps: 0,
  enabled: true,
  captivePortal: true,
  isolated: true,
  slotNumber: 0,
  pppoeEnabled: false,
  pppoePoolStart: '',
  pppoePoolEnd: '',
  pppoeLocalIp: '',
};

function VlanForm(props: { initial?: Vlan; onDone: () => void; onCancel: () => void }) {
  const editing = !!props.initial;
  const [d, setD] = useState<Draft>(() => (props.initial ? { ...props.initial } : { ...EMPTY }));
  const [errors, setErrors] = useState<FormErrors>({ field: '', message: '' });
  const [busy, setBusy] = useState(false);
  const set = (k: keyof Draft, v: unknown) => setD({ ...d, [k]: v });
  const text = (k: keyof Draft) => (e: Event) => set(k, inputValue(e));
  const num = (k: keyof Draft) => (e: Event) => set(k, Number(inputValue(e)) || 0);
  const flag = (k: keyof Draft) => (e: Event) => set(k, inputChecked(e));
  const at = (f: string) => (errors.field === f ? errors.message : '');

  async function submit(e: Event) {
    e.preventDefault();
    setBusy(true);
    setErrors({ field: '', message: '' });
    try {
      if (editing) await api.put(`/api/admin/vlans/${props.initial!.id}`, d);
      else await api.post('/api/admin/vlans', d);
      props.onDone();
    } catch (err) {
      setErrors(errorsFor(message(err), VLAN_FIELDS));
    } finally {
      setBusy(false);
    }
  }

  return (
    <form class="form grid" onSubmit={submit} aria-label={editing ? 'Edit VLAN' : 'New VLAN'}>
      <Field label="VLAN tag" error={at('vlanId')} hint="2 to 4094">
        <input name="vlanId" type="number" value={d.vlanId} onInput={num('vlanId')} />
      </Field>
      <Field label="Name" error={at('name')}>
        <input name="name" value={d.name} onInput={text('name')} />
      </Field>
      <Field label="Subnet" error={at('subnet')} hint="CIDR, e.g. 192.168.10.0/24">
        <input name="subnet" value={d.subnet} onInput={text('subnet')} />
      </Field>
      <Field label="Gateway IP" error={at('gatewayIp')}>
        <input name="gatewayIp" value={d.gatewayIp} onInput={text('gatewayIp')} />
      </Field>
      <Field label="DHCP start" error={at('dhcpStart')}>
        <input name="dhcpStart" value={d.dhcpStart} onInput={text('dhcpStart')} />
      </Field>
      <Field label="DHCP end" error={at('dhcpEnd')}>
        <input name="dhcpEnd" value={d.dhcpEnd} onInput={text('dhcpEnd')} />
      </Field>
      <Field label="Download cap kbit/s" hint="0: none">
        <input type="number" min="0" value={d.speedDownKbps} onInput={num('speedDownKbps')} />
      </Field>
      <Field label="Upload cap kbit/s" hint="0: none">
        <input type="number" min="0" value={d.speedUpKbps} onInput={num('speedUpKbps')} />
      </Field>
      <div class="checks">
        <label class="check">
          <input type="checkbox" checked={d.enabled} onChange={flag('enabled')} /> Enabled
        </label>
        <label class="check">
          <input type="checkbox" checked={d.captivePortal} onChange={flag('captivePortal')} /> Captive portal
        </label>
        <label class="check">
          <input type="checkbox" checked={d.isolated} onChange={flag('isolated')} /> Isolated
        </label>
        <label class="check">
          <input type="checkbox" checked={d.pppoeEnabled} onChange={flag('pppoeEnabled')} /> PPPoE server
        </label>
      </div>
      {d.pppoeEnabled && (
        <>
          <Field label="PPPoE pool start" error={at('pppoePoolStart')}>
            <input value={d.pppoePoolStart} onInput={text('pppoePoolStart')} />
          </Field>
          <Field label="PPPoE pool end" error={at('pppoePoolEnd')}>
            <input value={d.pppoePoolEnd} onInput={text('pppoePoolEnd')} />
          </Field>
          <Field label="PPPoE local IP" error={at('pppoeLocalIp')}>
            <input value={d.pppoeLocalIp} onInput={text('pppoeLocalIp')} />
          </Field>
        </>
      )}
      <ErrorBox error={errors.field ? '' : errors.message} />
      <div class="actions">
        <Button onClick={props.onCancel}>Cancel</Button>
        <Button type="submit" kind="primary" busy={busy}>
          {editing ? 'Save' : 'Create VLAN'}
        </Button>
      </div>
    </form>
  );
}

function VlanItem(props: { v: Vlan; onEdit: () => void; onChanged: () => void }) {
  const { v } = props;
  const [run, busy, error] = useAction();
  const [confirm, setConfirm] = useState(false);
  return (
    <li class="item" data-vlan={v.vlanId}>
      <div class="item-main">
        <strong>VLAN {v.vlanId}</strong>
        <span>{v.name}</span>
        {!v.enabled && <span class="tag warn">disabled</span>}
        {v.pppoeEnabled && <span class="tag">PPPoE</span>}
      </div>
      <div class="item-figures">
        <span class="mono">{v.subnet}</span>
        <span>gw {v.gatewayIp}</span>
        <span>
          DHCP {v.dhcpStart}–{v.dhcpEnd}
        </span>
        {(v.speedDownKbps > 0 || v.speedUpKbps > 0) && (
          <span>
            {formatKbps(v.speedDownKbps)} ↓ {formatKbps(v.speedUpKbps)} ↑
          </span>
        )}
      </div>
      <div class="buttons">
        <Button onClick={props.onEdit}>Edit</Button>
        <Button kind="danger" onClick={() => setConfirm(true)}>
          Delete
        </Button>
      </div>
      {confirm && (
        <Confirm
          title="Delete VLAN"
          text={`Delete VLAN ${v.vlanId} (${v.name})? Its interface, DHCP and firewall zone go away.`}
          confirmLabel="Delete"
          busy={busy}
          error={error}
          onCancel={() => setConfirm(false)}
          onConfirm={() =>
            run(() => api.del(`/api/admin/vlans/${v.id}`)).then((ok) => {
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

export function Vlans() {
  const list = useAsync(() => api.get<Vlan[]>('/api/admin/vlans'));
  const [editing, setEditing] = useState<Vlan | 'new' | null>(null);
  const vlans = list.data ?? [];
  return (
    <Card
      title={`VLANs (${vlans.length})`}
      actions={
        !editing && (
          <Button kind="primary" onClick={() => setEditing('new')}>
            New VLAN
          </Button>
        )
      }
    >
      <ErrorBox error={list.error} />
      {editing && (
        <VlanForm
          key={editing === 'new' ? 'new' : editing.id}
          initial={editing === 'new' ? undefined : editing}
          onCancel={() => setEditing(null)}
          onDone={() => {
            setEditing(null);
            list.reload();
          }}
        />
      )}
      {list.loading && !list.data && <Loading />}
      <ul class="list" data-testid="vlans">
        {vlans.map((v) => (
          <VlanItem key={v.id} v={v} onEdit={() => setEditing(v)} onChanged={list.reload} />
        ))}
      </ul>
    </Card>
  );
}
