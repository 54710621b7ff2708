import type { TokenStore } from './token';

export class ApiError extends Error {
  constructor(
    readonly status: number,
    message: string,
  ) {
    super(message);
    this.name = 'ApiError';
  }
}

type Fetch = (input: string, init?: RequestInit) => Promise<Response>;

export interface ApiOptions {
  fetch: Fetch;
  tokens: TokenStore;
  // Called once a request that carried the token comes back 401: the token is gone by then.
  onUnauthorized: () => void;
  base?: string;
}

// Some endpoints answer JSON as text/plain or with no content type at all, so the body is
// parsed by its text, never by its header.
export function parseBody(text: string): unknown {
  if (!text.trim()) return null;
  try {
    return JSON.parse(text);
  } catch {
    return text;
  }
}

export function errorMessage(status: number, body: unknown, statusText = ''): string {
  if (body && typeof body === 'object' && typeof (body as { error?: unknown }).error === 'string') {
    return (body as { error: string }).error;
  }
  if (typeof body === 'string' && body.trim()) return body.trim();
  return statusText || `request failed (${status})`;
}

export interface Api {
  get<T = unknown>(path: string): Promise<T>;
  post<T = unknown>(path: string, body?: unknown): Promise<T>;
  put<T = unknown>(path: string, body?: unknown): Promise<T>;
  del<T = unknown>(path: string): Promise<T>;
  download(path: string): Promise<{ blob: Blob; filename: string }>;
  upload<T = unknown>(path: string, form: FormData, onProgress?: (fraction: number) => void): Promise<T>;
}

export function createApi(opts: ApiOptions): Api {
  const base = opts.base ?? '';

  function headers(json: boolean): Record<string, string> {
    const h: Record<string, string> = {};
    const token = opts.tokens.get();
    if (token) h.Authorization = `Bearer ${token}`;
    if (json) h['Content-Type'] = 'application/json';
    return h;
  }

  function refused(status: number, hadToken: boolean) {
    if (status === 401 && hadToken) {
      opts.tokens.clear();
      opts.onUnauthorized();
    }
  }

  async function send(method: string, path: string, body?: unknown): Promise<Response> {
    const hadToken = !!opts.tokens.get();
    let res: Response;
    try {
      res = await opts.fetch(base + path, {
        method,
        headers: headers(body !== undefined),
        body: body === undefined ? undefined : JSON.stringify(body),
      });
    } catch (e) {
      throw new ApiError(0, 'cannot reach the gateway');
    }
    if (!res.ok) {
      const parsed = parseBody(await res.text().catch(() => ''));
      refused(res.status, hadToken);
      throw new ApiError(res.status, errorMessage(res.status, parsed, res.statusText));
    }
    return res;
  }

  async function json<T>(method: string, path: string, body?: unknown): Promise<T> {
    const res = await send(method, path, body);
    return parseBody(await res.text()) as T;
  }

  return {
    get: (path) => json('GET', path),
    post: (path, body) => json('POST', path, body),
    put: (path, body) => json('PUT', path, body),
    del: (path) => json('DELETE', path),
    async download(path) {
      const res = await send('POST', path);
      const disposition = res.headers.get('Content-Disposition') ?? '';
      const m = /filename="?([^";]+)"?/.exec(disposition);
      return { blob: await res.blob(), filename: m ? m[1] : 'download' };
    },
    // XMLHttpRequest because fetch reports no upload progress.
    upload(path, form, onProgress) {
      const hadToken = !!opts.tokens.get();
      return new Promise((resolve, reject) => {
        const xhr = new XMLHttpRequest();
        xhr.open('POST', base + path);
        const token = opts.tokens.get();
        if (token) xhr.setRequestHeader('Authorization', `Bearer ${token}`);
        xhr.upload.onprogress = (e) => {
          if (e.lengthComputable && onProgress) onProgress(e.loaded / e.total);
        };
        xhr.onerror = () => reject(new ApiError(0, 'cannot reach the gateway'));
        xhr.onload = () => {
          const parsed = parseBody(xhr.responseText);
          if (xhr.status >= 200 && xhr.status < 300) return resolve(parsed as never);
          refused(xhr.status, hadToken);
          reject(new ApiError(xhr.status, errorMessage(xhr.status, parsed, xhr.statusText)));
        };
        xhr.send(form);
      });
    },
  };
}
