// One HTTP exchange for tests of the sandbox services: the status, the raw
// text, the JSON it holds (undefined when it is not JSON) and the content type.
export async function exchange(url, { method = 'GET', headers = {}, body } = {}) {
  const r = await fetch(url, { method, headers, body });
  const text = await r.text();
  let json;
  try {
    json = JSON.parse(text);
  } catch {
    json = undefined;
  }
  return { status: r.status, text, json, contentType: r.headers.get('content-type') };
}

// A JSON body with its content type, or nothing.
export function jsonBody(value) {
  if (value === undefined) return { headers: {} };
  return { headers: { 'content-type': 'application/json' }, body: typeof value === 'string' ? value : JSON.stringify(value) };
}
