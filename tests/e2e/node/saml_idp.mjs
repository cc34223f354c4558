// An independent SAML identity provider (the samlify package) for the end-to-end sign-in: it is
// given the server's SP metadata as served, its own signing key and certificate, and the URL the
// server sent the browser to; it reads the AuthnRequest of that HTTP-Redirect URL as an identity
// provider does and answers it with a signed login Response for the given e-mail address
// (samlify's defaults: the Assertion signed with RSA-SHA256 and exclusive canonicalisation, as
// the metadata's WantAssertionsSigned asks).
//
// The form "inherited-xml-lang" is another common one: the Response carries xml:lang="en" and the
// Assertion's reference has the enveloped-signature transform alone, so that xml-crypto (which
// samlify signs with) digests the Assertion as inclusive canonical XML, xml:lang brought in.
//
//   node saml_idp.mjs <sp-metadata.xml> <key.pem> <cert.pem> <idp-entity-id> <redirect-url> <email> [form]
//
// It prints "response <Base64 SAMLResponse>" and exits 0, or the error and exits 1.
import { readFileSync } from 'node:fs';
import * as samlify from 'samlify';

const [metadataFile, keyFile, certFile, entityId, redirectUrl, email, form = 'default'] =
  process.argv.slice(2);
if (!email || !['default', 'inherited-xml-lang'].includes(form)) {
  console.error('usage: node saml_idp.mjs <sp-metadata.xml> <key.pem> <cert.pem> <idp-entity-id> <redirect-url> <email> [default|inherited-xml-lang]');
  process.exit(2);
}

// The server refuses DTDs and checks the shape itself; the schema check is not this test's.
samlify.setSchemaValidator({ validate: () => Promise.resolve('skipped') });

const spSettings = { metadata: readFileSync(metadataFile, 'utf8') };
if (form === 'inherited-xml-lang') {
  spSettings.transformationAlgorithms = ['http://www.w3.org/2000/09/xmldsig#enveloped-signature'];
  // samlify renders its built-in Response template when given no template of its own (its
  // library object is not among the names Node.js finds in the CommonJS module).
  const template = samlify.default.SamlLib.defaultLoginResponseTemplate;
  template.context = template.context.replace('<samlp:Response ', '<samlp:Response xml:lang="en" ');
}
const sp = samlify.ServiceProvider(spSettings);
const idp = samlify.IdentityProvider({
  entityID: entityId,
  privateKey: readFileSync(keyFile, 'utf8'),
  signingCert: readFileSync(certFile, 'utf8'),
  wantAuthnRequestsSigned: false,
  nameIDFormat: ['urn:oasis:names:tc:SAML:1.1:nameid-format:emailAddress'],
  singleSignOnService: [{
    Binding: 'urn:oasis:names:tc:SAML:2.0:bindings:HTTP-Redirect',
    Location: redirectUrl.split('?')[0],
  }],
});

try {
  const query = Object.fromEntries(new URL(redirectUrl).searchParams);
  const request = await idp.parseLoginRequest(sp, 'redirect', { query });
  const { context } = await idp.createLoginResponse(sp, request, 'post', { email });
  console.log(`response ${context}`);
} catch (error) {
  console.error(error);
  process.exit(1);
}
