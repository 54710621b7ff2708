import { useState } from 'preact/hooks';
import { api } from '../state';
import { Button, Card, Confirm, ErrorBox, KeyValues, Loading, Notice, Progress, inputValue, message, useAction, useAsync } from '../ui';

interface SystemInfo {
  version: string;
  uptime: string;
  memTotal: string;
  memFree: string;
  memUsed: string;
  diskInfo: string;
  cpuTemp: string;
  goarch: string;
  remoteAccess: {
    enabled: boolean;
    connected: boolean;
    publicKey?: string;
    ip?: string;
    endpoint?: string;
    heartbeat?: { count?: number; ok?: number; message?: string } | string;
  };
}

function heartbeatText(h: SystemInfo['remoteAccess']['heartbeat']): string {
  if (!h) return '';
  if (typeof h === 'string') return h;
  return [h.message, h.count !== undefined ? `${h.ok ?? 0}/${h.count} ok` : ''].filter(Boolean).join(' · ');
}

function Info() {
  const info = useAsync(() => api.get<SystemInfo>('/api/system/info'));
  const i = info.data;
  return (
    <>
      <Card title="System" actions={<Button onClick={info.reload}>Refresh</Button>}>
        <ErrorBox error={info.error} />
        {!i ? (
          info.error ? null : <Loading />
        ) : (
          <KeyValues
            rows={[
              ['Version', i.version],
              ['Uptime', i.uptime],
              ['Memory used', i.memUsed && `${i.memUsed} of ${i.memTotal}`],
              ['Memory free', i.memFree],
              ['Disk', i.diskInfo],
              ['CPU temperature', i.cpuTemp],
              ['Architecture', i.goarch],
            ]}
          />
        )}
      </Card>
      {i && (
        <Card title="Remote access">
          <KeyValues
            rows={[
              ['Tunnel', i.remoteAccess?.connected ? 'connected' : 'not connected'],
              ['Address', i.remoteAccess?.ip ?? ''],
              ['Endpoint', i.remoteAccess?.endpoint ?? ''],
              ['Public key', i.remoteAccess?.publicKey ?? ''],
              ['Heartbeat', heartbeatText(i.remoteAccess?.heartbeat)],
            ]}
          />
        </Card>
      )}
    </>
  );
}

function Logs() {
  const [lines, setLines] = useState('100');
  const [run, busy, error] = useAction();
  const [logs, setLogs] = useState<string | null>(null);
  const load = () => run(async () => setLogs((await api.get<{ logs: string }>(`/api/system/logs?lines=${encodeURIComponent(lines)}`)).logs));
  return (
    <Card title="Log">
      <div class="inline-form">
        <label class="field">
          <span class="label">Lines</span>
          <select value={lines} onChange={(e) => setLines(inputValue(e))}>
            {['50', '100', '500', '2000'].map((n) => (
              <option key={n}>{n}</option>
            ))}
          </select>
        </label>
        <Button busy={busy} onClick={load}>
          Show log
        </Button>
      </div>
      <ErrorBox error={error} />
      {logs !== null && <pre class="logs">{logs || '(empty)'}</pre>}
    </Card>
  );
}

function saveBlob(blob: Blob, filename: string) {
  const url = URL.createObjectURL(blob);
  const a = document.createElement('a');
  a.href = url;
  a.download = filename;
  document.body.appendChild(a);
  a.click();
  a.remove();
  setTimeout(() => URL.revokeObjectURL(url), 10000);
}

function Backup() {
  const [run, busy, error] = useAction();
  const [file, setFile] = useState<File | null>(null);
  const [upload, setUpload] = useState<number | null>(null);
  const [restoreError, setRestoreError] = useState('');
  const [done, setDone] = useState('');
  const [confirm, setConfirm] = useState(false);

  async function restore() {
    if (!file) return;
    setRestoreError('');
    setUpload(0);
    try {
      const form = new FormData();
      form.append('backup', file);
      const r = await api.upload<{ filesRestored: number; message: string }>('/api/system/restore', form, setUpload);
      setDone(`${r.filesRestored} files restored; ${r.message}`);
      setConfirm(false);
    } catch (e) {
      setRestoreError(message(e));
    } finally {
      setUpload(null);
    }
  }

  return (
    <Card title="Backup and restore">
      <p>The backup holds the configuration, the database and the installation's files.</p>
      <Button
        kind="primary"
        busy={busy}
        onClick={() =>
          run(async () => {
            const { blob, filename } = await api.download('/api/system/backup');
            saveBlob(blob, filename);
          })
        }
      >
        Download backup
      </Button>
      {busy && <Progress label="Preparing the backup" />}
      <ErrorBox error={error} />
      <div class="inline-form">
        <label class="field">
          <span class="label">Restore from a backup file</span>
          <input type="file" accept=".tar.gz,.tgz,application/gzip" onChange={(e) => setFile((e.target as HTMLInputElement).files?.[0] ?? null)} />
        </label>
        <Button kind="danger" disabled={!file} onClick={() => setConfirm(true)}>
          Restore…
        </Button>
      </div>
      {upload !== null && <Progress fraction={upload} label={upload < 1 ? 'Uploading' : 'Restoring'} />}
      <Notice text={done} />
      {confirm && (
        <Confirm
          title="Restore backup"
          text={`Restore ${file?.name ?? ''}? Files of the gateway are overwritten and it reboots.`}
          confirmLabel="Restore and reboot"
          busy={upload !== null}
          error={restoreError}
          onCancel={() => setConfirm(false)}
          onConfirm={restore}
        />
      )}
    </Card>
  );
}

function Power() {
  const [ask, setAsk] = useState<'' | 'reboot' | 'reset'>('');
  const [run, busy, error, setError] = useAction();
  const [done, setDone] = useState('');
  const act = () =>
    run(async () => {
      const r =
        ask === 'reboot'
          ? await api.post<{ message: string }>('/api/system/reboot')
          : await api.post<{ message: string }>('/api/system/factory-reset', { confirm: true });
      setDone(r?.message ?? 'done');
      setAsk('');
    });
  return (
    <Card title="Power">
      <div class="buttons">
        <Button onClick={() => (setError(''), setAsk('reboot'))}>Reboot…</Button>
        <Button kind="danger" onClick={() => (setError(''), setAsk('reset'))}>
          Factory reset…
        </Button>
      </div>
      <Notice text={done} />
      {ask && (
        <Confirm
          title={ask === 'reboot' ? 'Reboot' : 'Factory reset'}
          text={
            ask === 'reboot'
              ? 'Reboot the gateway now? Clients lose their connection for a minute or two.'
              : 'Erase the database (subscribers, sessions, settings, accounts) and reboot? The setup wizard runs again afterwards.'
          }
          confirmLabel={ask === 'reboot' ? 'Reboot' : 'Erase and reboot'}
          busy={busy}
          error={error}
          onCancel={() => setAsk('')}
          onConfirm={act}
        />
      )}
    </Card>
  );
}

export function System() {
  return (
    <>
      <Info />
      <Backup />
      <Logs />
      <Power />
    </>
  );
}
