import { localDate, revenueBars, type DayTotal } from '../chart';
import { formatPesos } from '../format';
import { useSessionCount } from '../live-hooks';
import { api, liveStatus } from '../state';
import { Card, ErrorBox, Loading, useAsync, useValue } from '../ui';

interface DashboardFigures {
  activeSessions: number;
  todayRevenue: number;
  totalClients: number;
  revenueChart: DayTotal[] | null;
  apWarning: string;
  onHandCash: number;
}

function RevenueChart(props: { rows: DayTotal[] }) {
  const W = 320;
  const H = 120;
  const bars = revenueBars(props.rows, localDate(new Date()), 8, W, H);
  return (
    <svg class="chart" viewBox={`0 0 ${W} ${H + 18}`} role="img" aria-label="Revenue of the last 8 days">
      {bars.map((b) => (
        <g key={b.date}>
          <title>{`${b.date}: ${formatPesos(b.value)}`}</title>
          <rect x={b.x} y={b.y} width={b.width} height={Math.max(b.height, 1)} rx="2" />
          <text x={b.x + b.width / 2} y={H + 14} text-anchor="middle">
            {b.date.slice(8)}
          </text>
        </g>
      ))}
    </svg>
  );
}

export function Overview() {
  const figures = useAsync(() => api.get<DashboardFigures>('/api/admin/dashboard'));
  const liveCount = useSessionCount();
  const status = useValue(liveStatus);
  const f = figures.data;
  return (
    <>
      <ErrorBox error={figures.error} />
      {f?.apWarning && (
        <p class="warning" role="alert">
          {f.apWarning}
        </p>
      )}
      <div class="figures">
        <div class="figure">
          <span class="label">Live sessions</span>
          <strong data-testid="live-count">{status === 'open' || !f ? liveCount : f.activeSessions}</strong>
        </div>
        <div class="figure">
          <span class="label">Today's revenue</span>
          <strong>{f ? formatPesos(f.todayRevenue) : '…'}</strong>
        </div>
        <div class="figure">
          <span class="label">Clients</span>
          <strong>{f ? f.totalClients : '…'}</strong>
        </div>
        <div class="figure">
          <span class="label">Cash on hand</span>
          <strong>{f ? formatPesos(f.onHandCash) : '…'}</strong>
        </div>
      </div>
      <Card title="Revenue, last 8 days">{figures.loading && !f ? <Loading /> : <RevenueChart rows={f?.revenueChart ?? []} />}</Card>
    </>
  );
}
