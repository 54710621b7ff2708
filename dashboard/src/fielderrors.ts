// The server answers a refused form with one message; these tables say which field it is
// about, so the message can stand under that field. First match wins; no match: the form.
export type FieldRule = [RegExp, string];

export const VLAN_FIELDS: FieldRule[] = [
  [/^VLAN ID|interface name/i, 'vlanId'],
  [/^VLAN name/i, 'name'],
  [/gateway IP/i, 'gatewayIp'],
  [/^DHCP start/i, 'dhcpStart'],
  [/^invalid DHCP start/i, 'dhcpStart'],
  [/PPPoE pool end/i, 'pppoePoolEnd'],
  [/PPPoE pool start/i, 'pppoePoolStart'],
  [/PPPoE local IP/i, 'pppoeLocalIp'],
  [/subnet/i, 'subnet'],
];

export const SUBSCRIBER_FIELDS: FieldRule[] = [
  [/^password contains/i, 'password'],
  [/^username|username\/password/i, 'username'],
  [/expiresAt/i, 'expiresAt'],
];

export function fieldOf(message: string, rules: FieldRule[]): string {
  for (const [re, field] of rules) if (re.test(message)) return field;
  return '';
}

export interface FormErrors {
  field: string;
  message: string;
}

export function errorsFor(message: string, rules: FieldRule[]): FormErrors {
  return { field: fieldOf(message, rules), message };
}
