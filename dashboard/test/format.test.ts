import { describe, expect, it } from 'vitest';
import { revenueBars } from '../src/chart';
import { errorsFor, fieldOf, SUBSCRIBER_FIELDS, VLAN_FIELDS } from '../src/fielderrors';
import { formatBytes, formatKbps, formatRemaining, fromLocalInput, toLocalInput } from '../src/format';

describe('time left', () => {
  it.each([
    [-5, '0:00'],
    [0, '0:00'],
    [59, '0:59'],
    [60, '1:00'],
    [3599, '59:59'],
    [3600, '1:00:00'],
    [3723, '1:02:03'],
    [86399, '23:59:59'],
    [86400 + 3723, '1d 01:02:03'],
    [12.9, '0:12'],
  ])('%d seconds show as %s', (secs, want) => {
    expect(formatRemaining(secs)).toBe(want);
  });
});

describe('sizes and speeds', () => {
  it.each([
    [1023, '1023 B'],
    [1024, '1.0 KB'],
    [1572864, '1.5 MB'],
    [2147483648, '2.00 GB'],
  ])('%d bytes', (n, want) => expect(formatBytes(n)).toBe(want));

  it.each([
    [0, 'default'],
    [-1, 'default'],
    [512, '512 kbps'],
    [10240, '10.0 Mbps'],
    [1536, '1.5 Mbps'],
  ])('%d kbit/s', (k, want) => expect(formatKbps(k)).toBe(want));

  it('round-trips a local date-time input to RFC 3339', () => {
    const iso = fromLocalInput('2025-03-05T14:30');
    expect(iso).toMatch(/^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ$/);
    expect(toLocalInput(iso)).toBe('2025-03-05T14:30');
    expect(fromLocalInput('')).toBe('');
  });
});

describe('server messages find their field', () => {
  it.each([
    ['VLAN ID must be between 2 and 4094', 'vlanId'],
    ['VLAN ID 10 is already in use', 'vlanId'],
    ['VLAN name is required', 'name'],
    ['invalid subnet: invalid CIDR address: 10.1.2.0/33', 'subnet'],
    ['subnet 10.0.0.0/24 overlaps with main LAN 10.0.0.0/24', 'subnet'],
    ['invalid gateway IP: x', 'gatewayIp'],
    ['gateway IP 10.9.9.1 is not within subnet 10.10.10.0/24', 'gatewayIp'],
    ['DHCP start 10.10.10.0 is not within 10.10.10.0/24', 'dhcpStart'],
    ['invalid DHCP start: abc', 'dhcpStart'],
    ['invalid PPPoE pool start: x', 'pppoePoolStart'],
    ['PPPoE pool end 10.1.1.1 is before pool start 10.1.1.9', 'pppoePoolEnd'],
    ['invalid PPPoE local IP: x', 'pppoeLocalIp'],
    ['invalid VLAN interface name "eth1.1000000"', 'vlanId'],
    ['save VLAN: database is locked', ''],
  ])('VLAN: %s', (msg, field) => expect(fieldOf(msg, VLAN_FIELDS)).toBe(field));

  it.each([
    ['username and password required', 'username'],
    ['username/password too long (max 64)', 'username'],
    ['username already exists', 'username'],
    ['password contains invalid characters', 'password'],
    ['invalid expiresAt (use RFC3339 format)', 'expiresAt'],
    ['disk full', ''],
  ])('subscriber: %s', (msg, field) => expect(errorsFor(msg, SUBSCRIBER_FIELDS)).toEqual({ field, message: msg }));
});

describe('revenue chart', () => {
  it('fills missing days with zero and scales to the best day', () => {
    const bars = revenueBars(
      [
        { date: '2025-03-01', totalIncome: 50 },
        { date: '2025-03-03', totalIncome: 100 },
      ],
      '2025-03-03',
      3,
      300,
      100,
    );
    expect(bars.map((b) => [b.date, b.value, b.height])).toEqual([
      ['2025-03-01', 50, 50],
      ['2025-03-02', 0, 0],
      ['2025-03-03', 100, 100],
    ]);
    expect(bars.every((b) => b.x >= 0 && b.x + b.width <= 300)).toBe(true);
  });

  it('draws nothing tall when there was no income', () => {
    expect(revenueBars([], '2025-01-01', 8, 320, 120).every((b) => b.height === 0)).toBe(true);
  });
});
