import { useState } from 'preact/hooks';
import { formatDateTime } from '../format';
import { api } from '../state';
import { Button, Card, Confirm, ErrorBox, Field, Loading, Notice, inputValue, useAction, useAsync } from '../ui';

interface Account {
  id: number;
  username: string;
  role: string;
  isActive: boolean;
  lastLogin: string | null;
  createdAt: string;
}

const ROLES = ['admin', 'editor', 'viewer'];

function ChangePassword() {
  const [current, setCurrent] = useState('');
  const [next, setNext] = useState('');
  const [run, busy, error] = useAction();
  const [done, setDone] = useState('');
  return (
    <Card title="Change the operator password">
      <form
        class="form grid"
        onSubmit={(e) => {
          e.preventDefault();
          setDone('');
          run(() => api.post('/api/admin/change-password', { current, new: next })).then((ok) => {
            if (ok) {
              setDone('Password changed.');
              setCurrent('');
              setNext('');
            }
          });
        }}
      >
        <Field label="Current password">
          <input type="password" autocomplete="current-password" value={current} onInput={(e) => setCurrent(inputValue(e))} />
        </Field>
        <Field label="New password" error={error}>
          <input type="password" autocomplete="new-password" value={next} onInput={(e) => setNext(inputValue(e))} />
        </Field>
        <div class="actions">
          <Button type="submit" kind="primary" busy={busy}>
            Change password
          </Button>
        </div>
        <Notice text={done} />
      </form>
    </Card>
  );
}

function AccountItem(props: { a: Account; onChanged: () => void }) {
  const { a } = props;
  const [run, busy, error] = useAction();
  const [password, setPassword] = useState('');
  const [confirm, setConfirm] = useState(false);
  const update = (body: Record<string, unknown>) => run(() => api.put(`/api/admin/accounts/${a.id}`, body).then(props.onChanged));
  return (
    <li class="item">
      <div class="item-main">
        <strong>{a.username}</strong>
        {!a.isActive && <span class="tag warn">inactive</span>}
        <span class="muted">since {formatDateTime(a.createdAt)}</span>
      </div>
      <div class="buttons">
        <select aria-label="Role" value={a.role} disabled={busy} onChange={(e) => update({ role: inputValue(e) })}>
          {ROLES.map((r) => (
            <option key={r}>{r}</option>
          ))}
        </select>
        <Button busy={busy} onClick={() => update({ isActive: !a.isActive })}>
          {a.isActive ? 'Deactivate' : 'Activate'}
        </Button>
        <input type="password" aria-label="New password" placeholder="new password" value={password} onInput={(e) => setPassword(inputValue(e))} />
        <Button busy={busy} disabled={!password} onClick={() => update({ password }).then((ok) => ok && setPassword(''))}>
          Set password
        </Button>
        <Button kind="danger" onClick={() => setConfirm(true)}>
          Delete
        </Button>
      </div>
      <ErrorBox error={confirm ? '' : error} />
      {confirm && (
        <Confirm
          title="Delete account"
          text={`Delete the account ${a.username}?`}
          confirmLabel="Delete"
          busy={busy}
          error={error}
          onCancel={() => setConfirm(false)}
          onConfirm={() => run(() => api.del(`/api/admin/accounts/${a.id}`)).then((ok) => ok && (setConfirm(false), props.onChanged()))}
        />
      )}
    </li>
  );
}

export function Accounts() {
  const list = useAsync(() => api.get<Account[]>('/api/admin/accounts'));
  const [draft, setDraft] = useState({ username: '', password: '', role: 'viewer' });
  const [run, busy, error] = useAction();
  return (
    <>
      <ChangePassword />
      <Card title="Dashboard accounts">
        <ErrorBox error={list.error} />
        {list.loading && !list.data && <Loading />}
        <ul class="list">
          {(list.data ?? []).map((a) => (
            <AccountItem key={a.id} a={a} onChanged={list.reload} />
          ))}
        </ul>
        <form
          class="form grid"
          onSubmit={(e) => {
            e.preventDefault();
            run(() => api.post('/api/admin/accounts', draft)).then((ok) => {
              if (ok) {
                setDraft({ username: '', password: '', role: 'viewer' });
                list.reload();
              }
            });
          }}
        >
          <Field label="Username">
            <input value={draft.username} onInput={(e) => setDraft({ ...draft, username: inputValue(e) })} />
          </Field>
          <Field label="Password" hint="at least 6 characters">
            <input type="password" value={draft.password} onInput={(e) => setDraft({ ...draft, password: inputValue(e) })} />
          </Field>
          <Field label="Role">
            <select value={draft.role} onChange={(e) => setDraft({ ...draft, role: inputValue(e) })}>
              {ROLES.map((r) => (
                <option key={r}>{r}</option>
              ))}
            </select>
          </Field>
          <ErrorBox error={error} />
          <div class="actions">
            <Button type="submit" kind="primary" busy={busy}>
              Add account
            </Button>
          </div>
        </form>
      </Card>
    </>
  );
}
