// The community's OpenFeature providers against the server's remote-evaluation endpoints, for
// tests/e2e/ofrep_test.cpp. Every OFREP answer the providers receive is validated against the
// protocol's published description, read from CONTRACT at run time (or, when that file does not
// exist, not validated, which the output says).
//
//   node ofrep_clients.mjs server BASE_URL API_KEY CONTRACT CHANGE
//     Evaluates through @openfeature/server-sdk with @openfeature/ofrep-provider, makes CHANGE
//     (a JSON {"method", "url", "token", "body"}: a request to the server's REST API), evaluates
//     again, and prints one JSON line {"before", "after", "invalid", "validated"}.
//   node ofrep_clients.mjs page BASE_URL - CONTRACT CHANGE
//     Serves a page that runs @openfeature/web-sdk with @openfeature/ofrep-web-provider, on two
//     loopback ports ("listed" and "unlisted"); prints "page <listed url> <unlisted url>" and
//     then, for each page load that reports, one JSON line {"origin", "report", "statuses",
//     "invalid"}. The page takes its API key from its query (?key=...). CHANGE is made when the
//     page asks for it.
//   node ofrep_clients.mjs refusals BASE_URL API_KEY CONTRACT -
//   node ofrep_clients.mjs outage BASE_URL API_KEY CONTRACT -
//     Sends the requests the server refuses before it evaluates anything (a body it cannot
//     decode, an unknown Content-Encoding, a body past the limit, a path it cannot decode), or
//     the evaluations of a server whose database is unreachable, through the server provider too;
//     prints one JSON line {"answers", "provider", "invalid", "validated"}, an answer being
//     {"name", "status", "retryAfter", "body"}.
import { readFileSync, existsSync } from 'node:fs';
import { createServer } from 'node:http';
import { dirname, join, normalize } from 'node:path';
import { fileURLToPath } from 'node:url';
import { gzipSync } from 'node:zlib';
import YAML from 'yaml';
import Ajv from 'ajv/dist/2020.js';
import addFormats from 'ajv-formats';

const here = dirname(fileURLToPath(import.meta.url));
const [mode, baseUrl, apiKey, contractPath, changeText] = process.argv.slice(2);
const change = changeText === '-' ? null : JSON.parse(changeText);

// --- the contract ------------------------------------------------------------------------------

let ajv = null;
function contractValidators() {
  if (!existsSync(contractPath)) return null;
  const contract = YAML.parse(readFileSync(contractPath, 'utf8'));
  const schemas = contract.components.schemas;
  // The value alternatives of a success end with codeDefaultFlag, an object schema without
  // constraints, which every answer matches: read as "exactly one", no answer with a value could
  // pass. They are read as "at least one"; every other rule stays as published.
  for (const part of schemas.evaluationSuccess.allOf) {
    if (part.oneOf) {
      part.anyOf = part.oneOf;
      delete part.oneOf;
    }
  }
  ajv = new Ajv({ strict: false, allErrors: true });
  addFormats(ajv);
  ajv.addSchema({ $id: 'ofrep', components: contract.components });
  const operations = {};
  for (const [path, item] of Object.entries(contract.paths)) {
    operations[path] = {};
    for (const [status, response] of Object.entries(item.post.responses)) {
      const schema = response.content?.['application/json']?.schema;
      operations[path][status] = schema
        ? ajv.compile({ $ref: 'ofrep#/components/schemas/' + schema.$ref.split('/').pop() })
        : null;
    }
  }
  return operations;
}
const validators = contractValidators();
const invalid = [];
let validated = 0;

// The statuses the server answers beyond those the contract lists, each held to the schema of
// the listed status of its kind: a body past the limit is refused as a bad request is, and an
// unreachable database is a server failure that says when to try again.
const heldAs = { 413: '400', 503: '500' };

// The contract's path of a URL: the single flag's, the bulk one, or none (another path below
// /ofrep/, whose answers can only be the general error body).
function contractPathOf(url) {
  const path = new URL(url).pathname;
  if (path === '/ofrep/v1/evaluate/flags') return path;
  const prefix = '/ofrep/v1/evaluate/flags/';
  if (path.startsWith(prefix) && path.length > prefix.length && !path.slice(prefix.length).includes('/')) {
    return '/ofrep/v1/evaluate/flags/{key}';
  }
  return null;
}

// One answer as it came: unknown statuses and bodies that break their schema are kept. With its
// headers, a 503 must say in Retry-After when to try again.
function check(url, status, text, headers) {
  if (!validators) return;
  validated += 1;
  if (status === 503 && headers && !/^[0-9]+$/.test(headers.get('retry-after') ?? '')) {
    invalid.push({ url, status, error: 'a 503 without Retry-After seconds' });
  }
  const path = contractPathOf(url);
  const known = path
    ? validators[path]
    : { [String(status)]: ajv.compile({ $ref: 'ofrep#/components/schemas/generalErrorResponse' }) };
  const listed = String(status) in known ? String(status) : heldAs[status];
  if (!(listed in known)) {
    invalid.push({ url, status, error: 'status not in the contract' });
    return;
  }
  const validate = known[listed];
  if (!validate) {
    if (text.length !== 0 && status === 304) invalid.push({ url, status, error: 'a 304 with a body' });
    return;
  }
  let body;
  try {
    body = JSON.parse(text);
  } catch {
    invalid.push({ url, status, error: 'not JSON', text });
    return;
  }
  if (!validate(body)) invalid.push({ url, status, body, errors: validate.errors });
}

async function makeChange() {
  const response = await fetch(change.url, {
    method: change.method,
    headers: { 'Content-Type': 'application/json', Authorization: `Bearer ${change.token}` },
    body: change.body === undefined ? undefined : JSON.stringify(change.body),
  });
  if (!response.ok) throw new Error(`the change answered ${response.status}: ${await response.text()}`);
}

// --- server provider ---------------------------------------------------------------------------

// OpenFeature with the server provider, every answer it receives checked; the OpenFeature API.
async function serverProvider() {
  const { OpenFeature } = await import('@openfeature/server-sdk');
  const { OFREPProvider } = await import('@openfeature/ofrep-provider');
  const checkedFetch = async (input, init) => {
    const response = await fetch(input, init);
    check(typeof input === 'string' ? input : input.url, response.status,
      await response.clone().text(), response.headers);
    return response;
  };
  await OpenFeature.setProviderAndWait(
    new OFREPProvider({ baseUrl, headers: [['X-API-Key', apiKey]], fetchImplementation: checkedFetch }),
  );
  return OpenFeature;
}

async function server() {
  const OpenFeature = await serverProvider();
  const client = OpenFeature.getClient();
  const pro = { targetingKey: 'user-1', plan: 'pro', country: 'de' };
  const round = async () => {
    const details = (d) => ({
      value: d.value,
      variant: d.variant ?? null,
      reason: d.reason ?? null,
      errorCode: d.errorCode ?? null,
    });
    return {
      boolean: details(await client.getBooleanDetails('bool-on', false, pro)),
      string: details(await client.getStringDetails('theme', 'none', pro)),
      number: details(await client.getNumberDetails('limit', 0, pro)),
      object: details(await client.getObjectDetails('config', {}, pro)),
      disabled: details(await client.getBooleanDetails('killed', true, pro)),
      missing: details(await client.getBooleanDetails('no-such-flag', true, pro)),
      noTargetingKey: details(await client.getStringDetails('theme', 'none', { plan: 'pro' })),
    };
  };
  const before = await round();
  await makeChange();
  const after = await round();
  console.log(JSON.stringify({ before, after, invalid, validated, contract: !!validators }));
  await OpenFeature.close();
}

// --- web provider in a page --------------------------------------------------------------------

const modules = join(here, 'node_modules');
const importMap = {
  imports: {
    '@openfeature/core': '/modules/@openfeature/core/dist/esm/index.js',
    '@openfeature/web-sdk': '/modules/@openfeature/web-sdk/dist/esm/index.js',
    '@openfeature/ofrep-core':
      '/modules/@openfeature/ofrep-web-provider/node_modules/@openfeature/ofrep-core/index.esm.js',
    '@openfeature/ofrep-web-provider': '/modules/@openfeature/ofrep-web-provider/index.esm.js',
  },
};

function pageHtml() {
  return `<!doctype html><html><head><meta charset="utf-8">
<script type="importmap">${JSON.stringify(importMap)}</script></head><body><pre id="out">running</pre>
<script type="module">
const seen = [];
const realFetch = window.fetch.bind(window);
window.fetch = async (input, init) => {
  const url = typeof input === 'string' ? input : input.url;
  try {
    const response = await realFetch(input, init);
    seen.push({ url, status: response.status, text: await response.clone().text() });
    return response;
  } catch (error) {
    seen.push({ url, status: 0, text: String(error) });
    throw error;
  }
};
const report = async (value) => {
  await realFetch('/report', { method: 'POST', body: JSON.stringify({ report: value, seen }) });
  document.getElementById('out').textContent = 'reported';
};
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
try {
  const { OpenFeature } = await import('@openfeature/web-sdk');
  const { OFREPWebProvider } = await import('@openfeature/ofrep-web-provider');
  await OpenFeature.setContext({ targetingKey: 'user-1', plan: 'pro', country: 'de' });
  let failed = null;
  try {
    await OpenFeature.setProviderAndWait(new OFREPWebProvider({
      baseUrl: ${JSON.stringify(baseUrl)},
      headers: [['X-API-Key', new URLSearchParams(location.search).get('key')]],
      pollInterval: 300 }));
  } catch (error) { failed = String(error); }
  const client = OpenFeature.getClient();
  const read = () => ({
    boolean: client.getBooleanValue('bool-on', false),
    string: client.getStringDetails('theme', 'none'),
    config: client.getObjectValue('config', {}),
  });
  if (failed !== null) {
    await report({ failed, status: client.providerStatus, flags: read() });
  } else {
    const loaded = read();
    await sleep(1500);
    const polled = seen.length;
    await realFetch('/change', { method: 'POST' });
    let changed = read();
    for (let i = 0; i < 100 && changed.string.value === loaded.string.value; ++i) {
      await sleep(100);
      changed = read();
    }
    await report({ failed, loaded, changed, pollsBeforeChange: polled });
  }
} catch (error) {
  await report({ crashed: String(error) });
}
</script></body></html>`;
}

async function page() {
  const listeners = [];
  const serve = (label) =>
    new Promise((resolve) => {
      const http = createServer(async (request, response) => {
        const url = new URL(request.url, 'http://x');
        let body = '';
        for await (const chunk of request) body += chunk;
        if (url.pathname === '/') {
          response.writeHead(200, { 'Content-Type': 'text/html' }).end(pageHtml());
        } else if (url.pathname.startsWith('/modules/')) {
          const file = normalize(join(modules, url.pathname.slice('/modules/'.length)));
          if (!file.startsWith(modules + '/') || !existsSync(file)) {
            response.writeHead(404).end();
            return;
          }
          response.writeHead(200, { 'Content-Type': 'text/javascript' }).end(readFileSync(file));
        } else if (url.pathname === '/change' && request.method === 'POST') {
          try {
            await makeChange();
            response.writeHead(204).end();
          } catch (error) {
            response.writeHead(500).end(String(error));
          }
        } else if (url.pathname === '/report' && request.method === 'POST') {
          const { report, seen } = JSON.parse(body);
          const before = invalid.length;
          const statuses = [];
          for (const answer of seen) {
            if (!answer.url.includes('/ofrep/')) continue;
            statuses.push(answer.status);
            if (answer.status !== 0) check(answer.url, answer.status, answer.text);
          }
          console.log(JSON.stringify({ origin: label, report, statuses,
            invalid: invalid.slice(before), contract: !!validators }));
          response.writeHead(204).end();
        } else {
          response.writeHead(404).end();
        }
      });
      http.listen(0, '127.0.0.1', () => resolve(`http://127.0.0.1:${http.address().port}/`));
      listeners.push(http);
    });
  const listed = await serve('listed');
  const unlisted = await serve('unlisted');
  console.log(`page ${listed} ${unlisted}`);
}

// --- answers without an evaluation ------------------------------------------------------------

async function refused(outage) {
  const context = JSON.stringify({ context: { targetingKey: 'user-1', plan: 'pro' } });
  const single = `${baseUrl}/ofrep/v1/evaluate/flags/bool-on`;
  const bulk = `${baseUrl}/ofrep/v1/evaluate/flags`;
  // Inflates to far more than any body limit.
  const bomb = gzipSync(Buffer.alloc(16 << 20));
  const requests = outage
    ? [
        { name: 'single', url: single, body: context },
        { name: 'bulk', url: bulk, body: context },
      ]
    : [
        { name: 'single not gzip', url: single, encoding: 'gzip', body: context },
        { name: 'bulk not gzip', url: bulk, encoding: 'gzip', body: context },
        { name: 'single unknown coding', url: single, encoding: 'compress', body: context },
        { name: 'bulk unknown coding', url: bulk, encoding: 'compress', body: context },
        { name: 'single too large', url: single, encoding: 'gzip', body: bomb },
        { name: 'bulk too large', url: bulk, encoding: 'gzip', body: bomb },
        { name: 'single bad path', url: `${baseUrl}/ofrep/v1/evaluate/flags/bool%zz`, body: context },
        { name: 'other bad path', url: `${baseUrl}/ofrep/v1/evaluate/%zz/flags`, body: context },
      ];
  const answers = [];
  for (const request of requests) {
    const headers = { 'Content-Type': 'application/json', 'X-API-Key': apiKey };
    if (request.encoding) headers['Content-Encoding'] = request.encoding;
    const response = await fetch(request.url, { method: 'POST', headers, body: request.body });
    const text = await response.text();
    check(request.url, response.status, text, response.headers);
    let body = null;
    try {
      body = JSON.parse(text);
    } catch {}
    answers.push({ name: request.name, status: response.status,
      retryAfter: response.headers.get('retry-after'), body });
  }
  let provider = null;
  if (outage) {
    const OpenFeature = await serverProvider();
    const details = await OpenFeature.getClient().getBooleanDetails('bool-on', false, { targetingKey: 'user-1' });
    provider = { value: details.value, errorCode: details.errorCode ?? null };
    await OpenFeature.close();
  }
  console.log(JSON.stringify({ answers, provider, invalid, validated, contract: !!validators }));
}

if (mode === 'server') await server();
else if (mode === 'refusals') await refused(false);
else if (mode === 'outage') await refused(true);
else await page();
