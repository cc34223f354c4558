// An independent OpenID provider (the oidc-provider package) on a loopback port, for the
// end-to-end sign-in: one static client with a secret and PKCE required, a signing key made at
// start (RS256 or ES256), and login and consent steps of its own that take any user name.
//
//   node oidc_provider.mjs <RS256|ES256> <redirect_uri> <client_id> <client_secret>
//
// It prints "listening <issuer>" once it serves. The interaction steps answer JSON, for a test
// that drives them over HTTP with the provider's cookies:
//   GET  /interaction/<uid>          {"uid", "prompt": "login" | "consent"}
//   POST /interaction/<uid>/login    form login=<user name>: signs that user in
//   POST /interaction/<uid>/confirm  grants what the client asked for
// Either POST answers 303 back to the provider's authorization flow.
import { generateKeyPairSync, randomBytes } from 'node:crypto';
import http from 'node:http';
import Provider from 'oidc-provider';

const [alg, redirectUri, clientId, clientSecret] = process.argv.slice(2);
if (!['RS256', 'ES256'].includes(alg) || !redirectUri || !clientId || !clientSecret) {
  console.error('usage: node oidc_provider.mjs <RS256|ES256> <redirect_uri> <client_id> <client_secret>');
  process.exit(2);
}

const pair = alg === 'ES256'
  ? generateKeyPairSync('ec', { namedCurve: 'P-256' })
  : generateKeyPairSync('rsa', { modulusLength: 2048 });
const signingKey = {
  ...pair.privateKey.export({ format: 'jwk' }),
  kid: `${alg.toLowerCase()}-${randomBytes(4).toString('hex')}`,
  use: 'sig',
  alg,
};

function readForm(req) {
  return new Promise((resolve, reject) => {
    const chunks = [];
    req.on('data', (chunk) => chunks.push(chunk));
    req.on('end', () => resolve(new URLSearchParams(Buffer.concat(chunks).toString('utf8'))));
    req.on('error', reject);
  });
}

function answerJson(res, status, body) {
  const text = JSON.stringify(body);
  res.writeHead(status, { 'Content-Type': 'application/json', 'Content-Length': Buffer.byteLength(text) });
  res.end(text);
}

async function interaction(provider, req, res, step) {
  const details = await provider.interactionDetails(req, res);
  if (req.method === 'GET' && step === undefined) {
    answerJson(res, 200, { uid: details.uid, prompt: details.prompt.name });
    return;
  }
  if (req.method === 'POST' && step === 'login' && details.prompt.name === 'login') {
    const login = (await readForm(req)).get('login');
    if (!login) {
      answerJson(res, 400, { error: 'login required' });
      return;
    }
    await provider.interactionFinished(req, res, { login: { accountId: login } },
      { mergeWithLastSubmission: false });
    return;
  }
  if (req.method === 'POST' && step === 'confirm' && details.prompt.name === 'consent') {
    const { prompt: { details: missing }, params, session: { accountId } } = details;
    const grant = details.grantId
      ? await provider.Grant.find(details.grantId)
      : new provider.Grant({ accountId, clientId: params.client_id });
    if (missing.missingOIDCScope) grant.addOIDCScope(missing.missingOIDCScope.join(' '));
    if (missing.missingOIDCClaims) grant.addOIDCClaims(missing.missingOIDCClaims);
    for (const [indicator, scopes] of Object.entries(missing.missingResourceScopes ?? {})) {
      grant.addResourceScope(indicator, scopes.join(' '));
    }
    const grantId = await grant.save();
    await provider.interactionFinished(req, res, { consent: { grantId } },
      { mergeWithLastSubmission: true });
    return;
  }
  answerJson(res, 400, { error: `no ${req.method} ${step ?? ''} in the ${details.prompt.name} step` });
}

const server = http.createServer();
server.listen(0, '127.0.0.1', () => {
  const issuer = `http://127.0.0.1:${server.address().port}`;
  const provider = new Provider(issuer, {
    clients: [{
      client_id: clientId,
      client_secret: clientSecret,
      redirect_uris: [redirectUri],
      response_types: ['code'],
      grant_types: ['authorization_code'],
      token_endpoint_auth_method: 'client_secret_basic',
      id_token_signed_response_alg: alg,
    }],
    jwks: { keys: [signingKey] },
    pkce: { required: () => true },
    features: { devInteractions: { enabled: false } },
    cookies: { keys: [randomBytes(32).toString('hex')] },
    claims: {
      openid: ['sub'],
      email: ['email', 'email_verified'],
      profile: ['name', 'preferred_username'],
    },
    async findAccount(ctx, sub) {
      return {
        accountId: sub,
        async claims() {
          return { sub, email: `${sub}@example.com`, email_verified: true, name: `User ${sub}`, preferred_username: sub };
        },
      };
    },
  });
  const handle = provider.callback();
  server.on('request', (req, res) => {
    const match = /^\/interaction\/([^/?]+)(?:\/(login|confirm))?(?:\?.*)?$/.exec(req.url);
    if (!match) {
      handle(req, res);
      return;
    }
    interaction(provider, req, res, match[2]).catch((error) => {
      console.error(`interaction failed: ${error.message}`);
      answerJson(res, 500, { error: error.message });
    });
  });
  console.log(`listening ${issuer}`);
});
