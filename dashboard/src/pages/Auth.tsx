import { useState } from 'preact/hooks';
import { ApiError } from '../api';
import { api, navigate, tokens } from '../state';
import { Button, ErrorBox, Field, Notice, inputValue, message } from '../ui';

function Panel(props: { title: string; children: preact.ComponentChildren }) {
  return (
    <main class="auth">
      <div class="card">
        <h1>{props.title}</h1>
        {props.children}
      </div>
    </main>
  );
}

export function Login() {
  const [password, setPassword] = useState('');
  const [error, setError] = useState('');
  const [setup, setSetup] = useState(false);
  const [busy, setBusy] = useState(false);

  async function submit(e: Event) {
    e.preventDefault();
    setBusy(true);
    setError('');
    try {
      const r = await api.post<{ token: string }>('/api/admin/login', { password });
      tokens.set(r.token);
      navigate('/', true);
    } catch (err) {
      setError(message(err));
      setSetup(err instanceof ApiError && /setup wizard/.test(err.message));
    } finally {
      setBusy(false);
    }
  }

  return (
    <Panel title="Gateway dashboard">
      <form onSubmit={submit}>
        <Field label="Password" error={error}>
          <input
            type="password"
            name="password"
            autocomplete="current-password"
            value={password}
            onInput={(e) => setPassword(inputValue(e))}
            autofocus
          />
        </Field>
        {setup && (
          <p>
            <a href="/setup">Open the setup wizard</a>
          </p>
        )}
        <Button type="submit" kind="primary" busy={busy}>
          Log in
        </Button>
      </form>
      <p class="small">
        <a href="/admin/forgot-password" onClick={(e) => (e.preventDefault(), navigate('/forgot-password'))}>
          Forgot password?
        </a>
      </p>
    </Panel>
  );
}

export function ForgotPassword() {
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState('');
  const [done, setDone] = useState('');

  async function send() {
    setBusy(true);
    setError('');
    try {
      const r = await api.post<{ message: string; email_hint?: string }>('/api/admin/forgot-password');
      setDone(r.email_hint ? `${r.message} (${r.email_hint})` : r.message);
    } catch (err) {
      setError(message(err));
    } finally {
      setBusy(false);
    }
  }

  return (
    <Panel title="Forgot password">
      <p>A reset link goes to the e-mail address registered for this gateway at its cloud account.</p>
      <ErrorBox error={error} />
      <Notice text={done} />
      {!done && (
        <Button kind="primary" busy={busy} onClick={send}>
          Send reset link
        </Button>
      )}
      <p class="small">
        <a href="/admin/login" onClick={(e) => (e.preventDefault(), navigate('/login'))}>
          Back to login
        </a>
      </p>
    </Panel>
  );
}

export function ResetPassword() {
  const token = new URLSearchParams(location.search).get('token') ?? '';
  const [pw, setPw] = useState('');
  const [again, setAgain] = useState('');
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState('');
  const [done, setDone] = useState(false);

  async function submit(e: Event) {
    e.preventDefault();
    if (pw !== again) return setError('the two passwords differ');
    setBusy(true);
    setError('');
    try {
      await api.post('/api/admin/reset-password', { token, newPassword: pw });
      setDone(true);
    } catch (err) {
      setError(message(err));
    } finally {
      setBusy(false);
    }
  }

  return (
    <Panel title="Set a new password">
      {!token && <ErrorBox error="This page needs the link from the reset e-mail." />}
      {done ? (
        <>
          <Notice text="The password is changed." />
          <Button kind="primary" onClick={() => navigate('/login', true)}>
            Log in
          </Button>
        </>
      ) : (
        <form onSubmit={submit}>
          <Field label="New password" hint="at least 6 characters">
            <input type="password" autocomplete="new-password" value={pw} onInput={(e) => setPw(inputValue(e))} />
          </Field>
          <Field label="New password again" error={error}>
            <input type="password" autocomplete="new-password" value={again} onInput={(e) => setAgain(inputValue(e))} />
          </Field>
          <Button type="submit" kind="primary" busy={busy} disabled={!token}>
            Set password
          </Button>
        </form>
      )}
    </Panel>
  );
}
