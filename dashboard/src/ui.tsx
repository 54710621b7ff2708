import type { ComponentChildren, JSX } from 'preact';
import { useCallback, useEffect, useRef, useState } from 'preact/hooks';
import { ApiError } from './api';
import type { Value } from './state';

export function message(e: unknown): string {
  if (e instanceof ApiError) return e.message;
  if (e instanceof Error) return e.message;
  return String(e);
}

export function useValue<T>(v: Value<T>): T {
  const [state, setState] = useState(v.get());
  useEffect(() => {
    setState(v.get());
    return v.subscribe(setState);
  }, [v]);
  return state;
}

export interface Async<T> {
  data: T | undefined;
  error: string;
  loading: boolean;
  reload: () => Promise<void>;
  set: (data: T) => void;
}

export function useAsync<T>(load: () => Promise<T>, deps: unknown[] = []): Async<T> {
  const [data, setData] = useState<T | undefined>(undefined);
  const [error, setError] = useState('');
  const [loading, setLoading] = useState(true);
  const alive = useRef(true);
  useEffect(() => () => void (alive.current = false), []);
  const reload = useCallback(async () => {
    setLoading(true);
    try {
      const d = await load();
      if (!alive.current) return;
      setData(d);
      setError('');
    } catch (e) {
      if (alive.current) setError(message(e));
    } finally {
      if (alive.current) setLoading(false);
    }
  }, deps);
  useEffect(() => {
    reload();
  }, [reload]);
  return { data, error, loading, reload, set: setData };
}

// Runs one operation at a time, keeping its error; returns whether it worked.
export function useAction(): [(fn: () => Promise<unknown>) => Promise<boolean>, boolean, string, (e: string) => void] {
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState('');
  const run = useCallback(async (fn: () => Promise<unknown>) => {
    setBusy(true);
    setError('');
    try {
      await fn();
      return true;
    } catch (e) {
      setError(message(e));
      return false;
    } finally {
      setBusy(false);
    }
  }, []);
  return [run, busy, error, setError];
}

export function Button(props: JSX.ButtonHTMLAttributes<HTMLButtonElement> & { busy?: boolean; kind?: string }) {
  const { busy, kind, children, disabled, class: cls, ...rest } = props;
  return (
    <button
      type="button"
      {...rest}
      class={`btn ${kind ?? ''} ${cls ?? ''}`}
      disabled={!!disabled || !!busy}
      aria-busy={busy ? 'true' : undefined}
    >
      {busy && <span class="spinner" aria-hidden="true" />}
      {children}
    </button>
  );
}

export function Field(props: { label: string; error?: string; children: ComponentChildren; hint?: string }) {
  return (
    <label class={`field ${props.error ? 'has-error' : ''}`}>
      <span class="label">{props.label}</span>
      {props.children}
      {props.hint && !props.error && <span class="hint">{props.hint}</span>}
      {props.error && (
        <span class="field-error" role="alert">
          {props.error}
        </span>
      )}
    </label>
  );
}

export function ErrorBox(props: { error?: string }) {
  if (!props.error) return null;
  return (
    <p class="error" role="alert">
      {props.error}
    </p>
  );
}

export function Notice(props: { text?: string }) {
  if (!props.text) return null;
  return (
    <p class="notice" role="status">
      {props.text}
    </p>
  );
}

export function Loading(props: { what?: string }) {
  return (
    <p class="loading" aria-busy="true">
      <span class="spinner" aria-hidden="true" /> Loading{props.what ? ` ${props.what}` : ''}…
    </p>
  );
}

export function Card(props: { title?: string; children: ComponentChildren; actions?: ComponentChildren; id?: string }) {
  return (
    <section class="card" id={props.id}>
      {(props.title || props.actions) && (
        <header class="card-head">
          {props.title && <h2>{props.title}</h2>}
          {props.actions && <div class="actions">{props.actions}</div>}
        </header>
      )}
      {props.children}
    </section>
  );
}

export function Progress(props: { fraction?: number; label: string }) {
  const pct = props.fraction === undefined ? undefined : Math.round(Math.max(0, Math.min(1, props.fraction)) * 100);
  return (
    <div class="progress" role="progressbar" aria-label={props.label} aria-valuenow={pct} aria-valuemin={0} aria-valuemax={100}>
      <div class={`bar ${pct === undefined ? 'indeterminate' : ''}`} style={pct === undefined ? undefined : { width: `${pct}%` }} />
      <span>
        {props.label}
        {pct !== undefined ? ` ${pct}%` : ''}
      </span>
    </div>
  );
}

// A modal question; the operation runs only after the operator says yes.
export function Confirm(props: {
  title: string;
  text: string;
  confirmLabel: string;
  busy?: boolean;
  error?: string;
  onConfirm: () => void;
  onCancel: () => void;
}) {
  return (
    <div class="modal-backdrop">
      <div class="modal" role="dialog" aria-modal="true" aria-label={props.title}>
        <h2>{props.title}</h2>
        <p>{props.text}</p>
        <ErrorBox error={props.error} />
        <div class="actions">
          <Button onClick={props.onCancel} disabled={props.busy}>
            Cancel
          </Button>
          <Button kind="danger" busy={props.busy} onClick={props.onConfirm}>
            {props.confirmLabel}
          </Button>
        </div>
      </div>
    </div>
  );
}

export function KeyValues(props: { rows: [string, ComponentChildren][] }) {
  return (
    <dl class="kv">
      {props.rows.map(([k, v]) => (
        <div key={k}>
          <dt>{k}</dt>
          <dd>{v === '' || v === undefined || v === null ? '—' : v}</dd>
        </div>
      ))}
    </dl>
  );
}

export function Switch(props: { checked: boolean; label: string; busy?: boolean; onChange: (v: boolean) => void }) {
  return (
    <label class="switch">
      <input
        type="checkbox"
        checked={props.checked}
        disabled={props.busy}
        onChange={(e) => props.onChange((e.target as HTMLInputElement).checked)}
      />
      <span>{props.label}</span>
      {props.busy && <span class="spinner" aria-hidden="true" />}
    </label>
  );
}

export const inputValue = (e: Event) => (e.target as HTMLInputElement).value;
export const inputChecked = (e: Event) => (e.target as HTMLInputElement).checked;
