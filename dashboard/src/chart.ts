export interface DayTotal {
  date: string;
  totalIncome: number;
}

export interface Bar {
  date: string;
  value: number;
  x: number;
  y: number;
  width: number;
  height: number;
}

// Bars for the last `days` days ending `today` (YYYY-MM-DD), missing days as zero.
export function revenueBars(rows: DayTotal[], today: string, days: number, width: number, height: number): Bar[] {
  const byDate = new Map(rows.map((r) => [r.date, Number(r.totalIncome) || 0]));
  const end = new Date(today + 'T12:00:00Z');
  const dates: string[] = [];
  for (let i = days - 1; i >= 0; i--) {
    const d = new Date(end.getTime() - i * 86400000);
    dates.push(d.toISOString().slice(0, 10));
  }
  const max = Math.max(0, ...dates.map((d) => byDate.get(d) ?? 0));
  const slot = width / days;
  return dates.map((date, i) => {
    const value = byDate.get(date) ?? 0;
    const h = max > 0 ? Math.round((value / max) * height) : 0;
    return { date, value, x: Math.round(i * slot + slot * 0.15), y: height - h, width: Math.round(slot * 0.7), height: h };
  });
}

export function localDate(t: Date): string {
  const p = (n: number) => String(n).padStart(2, '0');
  return `${t.getFullYear()}-${p(t.getMonth() + 1)}-${p(t.getDate())}`;
}
