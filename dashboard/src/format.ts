const pad = (n: number) => String(n).padStart(2, '0');

// Countdown text: 0:59, 12:03, 1:02:03, 2d 01:02:03.
export function formatRemaining(secs: number): string {
  const s = Math.max(0, Math.floor(secs));
  const d = Math.floor(s / 86400);
  const h = Math.floor((s % 86400) / 3600);
  const m = Math.floor((s % 3600) / 60);
  const r = s % 60;
  if (d > 0) return `${d}d ${pad(h)}:${pad(m)}:${pad(r)}`;
  if (h > 0) return `${h}:${pad(m)}:${pad(r)}`;
  return `${m}:${pad(r)}`;
}

// The same steps as the portal page shows.
export function formatBytes(n: number): string {
  if (!Number.isFinite(n) || n < 0) return '0 B';
  if (n < 1024) return `${Math.floor(n)} B`;
  if (n < 1048576) return `${(n / 1024).toFixed(1)} KB`;
  if (n < 1073741824) return `${(n / 1048576).toFixed(1)} MB`;
  return `${(n / 1073741824).toFixed(2)} GB`;
}

// Speeds are kbit/s; 0 or less means the default.
export function formatKbps(kbps: number): string {
  if (!kbps || kbps <= 0) return 'default';
  if (kbps < 1024) return `${kbps} kbps`;
  return `${(kbps / 1024).toFixed(1)} Mbps`;
}

export function formatPesos(n: number): string {
  const v = Number.isFinite(n) ? n : 0;
  return `₱${v.toLocaleString('en-US', { minimumFractionDigits: 2, maximumFractionDigits: 2 })}`;
}

// Times come as RFC 3339; shown in the browser's zone, to the minute.
export function formatDateTime(value: string | null | undefined): string {
  if (!value) return '—';
  const t = new Date(value);
  if (Number.isNaN(t.getTime()) || t.getFullYear() <= 1) return '—';
  return `${t.getFullYear()}-${pad(t.getMonth() + 1)}-${pad(t.getDate())} ${pad(t.getHours())}:${pad(t.getMinutes())}`;
}

// <input type="datetime-local"> value <-> RFC 3339 in the browser's zone.
export function toLocalInput(value: string | null | undefined): string {
  if (!value) return '';
  const t = new Date(value);
  if (Number.isNaN(t.getTime())) return '';
  return `${t.getFullYear()}-${pad(t.getMonth() + 1)}-${pad(t.getDate())}T${pad(t.getHours())}:${pad(t.getMinutes())}`;
}

export function fromLocalInput(value: string): string {
  const t = new Date(value);
  return Number.isNaN(t.getTime()) ? '' : t.toISOString().replace(/\.\d{3}Z$/, 'Z');
}
