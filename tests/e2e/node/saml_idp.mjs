// An independent SAML identity provider (the samlify package) for the end-to-end sign-in: it is
// given the server's SP metadata as served, its own signing key and certificate, and the URL the
// server sent the browser to; it reads the AuthnRequest of that HTTP-Redirect URL as an identity
// provider does and answers it with a signed login Response for the given e-mail address
// (samlify's defaults: the Assertion signed with RSA-SHA256 and exclusive canonicalisation, as
// the metadata's WantAssertionsSigned asks).
//
//   node saml_idp.mjs <sp-metadata.xml> <key.pem> <cert.pem> <idp-entity-id> <redirect-url> <email>
//
// It prints "response <Base64 SAMLResponse>" and exits 0, or the error and exits 1.
import { readFileSync } from 'node:fs';
import * as samlify from 'samlify';

const [metadataFile, keyFile, certFile, entityId, redirectUrl, email] = process.argv.slice(2);
if (!email) {
  console.error('usage: node saml_idp.mjs <sp-metadata.xml> <key.pem> <cert.pem> <idp-entity-id> <redirect-url> <email>');
  process.exit(2);
}

// The server refuses DTDs and checks the shape itself; the schema check is not this test's.
samlify.setSchemaValidator({ validate: () => Promise.resolve('skipped') });

const sp = samlify.ServiceProvider({ metadata: readFileSync(metadataFile, 'utf8') });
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
