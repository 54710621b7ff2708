import { useEffect, useState } from 'preact/hooks';
import { formatBytes, formatDateTime } from '../format';
import { api } from '../state';
import { Button, Card, ErrorBox, Field, KeyValues, Loading, Notice, Progress, inputValue, useAction, useAsync } from '../ui';

interface Schedule {
  id: number;
  action: string;
  cronExpr: string;
  isActive: boolean;
  lastRunAt: string | null;
}

function Schedules() {
  const list = useAsync(() => api.get<Schedule[]>('/api/admin/schedules'));
  const [action, setAction] = useState('reboot');
  const [cron, setCron] = useState('0 4 * * *');
  const [run, busy, error] = useAction();
  return (
    <Card title="Scheduled actions">
      <ErrorBox error={list.error || error} />
      {list.loading && !list.data && <Loading />}
      <ul class="list">
        {(list.data ?? []).map((s) => (
          <li class="item" key={s.id}>
            <div class="item-main">
              <strong>{s.action}</strong>
              <span class="mono">{s.cronExpr}</span>
              <span class="muted">last run {formatDateTime(s.lastRunAt)}</span>
            </div>
            <div class="buttons">
              <Button kind="danger" busy={busy} onClick={() => run(() => api.del(`/api/admin/schedules/${s.id}`).then(list.reload))}>
                Delete
              </Button>
            </div>
          </li>
        ))}
      </ul>
      <form
        class="inline-form"
        onSubmit={(e) => {
          e.preventDefault();
          run(() => api.post('/api/admin/schedules', { action, cronExpr: cron.trim() }).then(list.reload));
        }}
      >
        <Field label="Action">
          <select value={action} onChange={(e) => setAction(inputValue(e))}>
            <option>reboot</option>
            <option>backup</option>
          </select>
        </Field>
        <Field label="When (cron)" hint="minute hour day month weekday">
          <input value={cron} onInput={(e) => setCron(inputValue(e))} />
        </Field>
        <Button type="submit" kind="primary" busy={busy}>
          Add
        </Button>
      </form>
    </Card>
  );
}

interface UpdateInfo {
  available: boolean;
  currentVersion?: string;
  latestVersion?: string;
  version?: string;
  changelog?: string;
  bundleSize?: number;
  error?: string;
}

interface UpdateProgress {
  status: string;
  stage?: string;
  percent?: number;
  message?: string;
  error?: string;
}

export const updateRunning = (p: UpdateProgress | undefined) => !!p && !['', 'idle', 'done', 'complete', 'completed', 'failed', 'error'].includes(p.status);

function Updates() {
  const [info, setInfo] = useState<UpdateInfo | null>(null);
  const [progress, setProgress] = useState<UpdateProgress | undefined>();
  const [run, busy, error] = useAction();
  const [done, setDone] = useState('');
  const poll = () => api.get<UpdateProgress>('/api/admin/updates/progress').then(setProgress);

  useEffect(() => {
    poll().catch(() => {});
  }, []);
  // Live progress while an installation runs.
  useEffect(() => {
    if (!updateRunning(progress)) return;
    // A restart answers nothing for a while: keep asking.
    const t = setTimeout(() => poll().catch(() => setProgress((p) => p && { ...p })), 1000);
    return () => clearTimeout(t);
  }, [progress]);

  return (
    <Card title="Software updates">
      <ErrorBox error={error} />
      <div class="buttons">
        <Button busy={busy} onClick={() => run(async () => setInfo(await api.get<UpdateInfo>('/api/admin/updates/check')))}>
          Check for updates
        </Button>
        <Button
          busy={busy}
          onClick={() =>
            run(async () => {
              const r = await api.post<{ message?: string }>('/api/admin/updates/rollback');
              setDone(r?.message ?? 'rolled back');
            })
          }
        >
          Roll back
        </Button>
      </div>
      {info && (
        <KeyValues
          rows={[
            ['Running version', info.currentVersion ?? ''],
            ['Latest version', info.latestVersion ?? ''],
            ['Update', info.available ? 'available' : info.error || 'none'],
            ['Size', info.bundleSize ? formatBytes(info.bundleSize) : ''],
          ]}
        />
      )}
      {info?.changelog && <pre class="logs">{info.changelog}</pre>}
      {info?.available && info.version && (
        <Button
          kind="primary"
          busy={busy || updateRunning(progress)}
          onClick={() => run(async () => (await api.post('/api/admin/updates/install', { version: info.version }), await poll()))}
        >
          Install {info.version}
        </Button>
      )}
      {progress && progress.status && progress.status !== 'idle' && (
        <div class="update-progress">
          <Progress fraction={(progress.percent ?? 0) / 100} label={`${progress.stage || progress.status}${progress.message ? `: ${progress.message}` : ''}`} />
          <ErrorBox error={progress.error} />
        </div>
      )}
      <Notice text={done} />
    </Card>
  );
}

export function Maintenance() {
  return (
    <>
      <Schedules />
      <Updates />
    </>
  );
}
