// Verifies a signed edge snapshot file the way an edge node written in JavaScript would, with
// Node's built-in crypto and nothing of the server: it reads the envelope's fields from the
// protobuf wire format, takes the key named by `key_id` from a trusted-key list ("keyId:Base64"
// entries), and checks the Ed25519 signature over the signing tag followed by SHA-256 of the
// payload bytes exactly as received.
//
// Usage: node verify_snapshot.mjs <file> <trusted key>[,<trusted key>...]
// Prints one JSON line: {"verified": bool, "keyId": ..., "teamId": ..., "error": ...}.
import { createHash, createPublicKey, verify } from "node:crypto";
import { readFileSync } from "node:fs";

const SIGNING_TAG = Buffer.from("quorvel-edge-snapshot-v1", "ascii");

function readVarint(bytes, at) {
  let value = 0n;
  let shift = 0n;
  for (;;) {
    if (at >= bytes.length) throw new Error("truncated varint");
    const byte = bytes[at++];
    value |= BigInt(byte & 0x7f) << shift;
    if ((byte & 0x80) === 0) return [value, at];
    shift += 7n;
  }
}

// The top-level fields of one message: tag -> list of raw values (Buffers for length-delimited
// fields, BigInts for varints).
function fields(bytes) {
  const out = new Map();
  let at = 0;
  while (at < bytes.length) {
    let key;
    [key, at] = readVarint(bytes, at);
    const tag = Number(key >> 3n);
    const wireType = Number(key & 7n);
    let value;
    if (wireType === 0) {
      [value, at] = readVarint(bytes, at);
    } else if (wireType === 2) {
      let length;
      [length, at] = readVarint(bytes, at);
      const end = at + Number(length);
      if (end > bytes.length) throw new Error("truncated field");
      value = bytes.subarray(at, end);
      at = end;
    } else {
      throw new Error(`unexpected wire type ${wireType}`);
    }
    if (!out.has(tag)) out.set(tag, []);
    out.get(tag).push(value);
  }
  return out;
}

function only(map, tag) {
  const values = map.get(tag);
  if (!values || values.length !== 1) throw new Error(`field ${tag} missing or repeated`);
  return values[0];
}

const [file, trusted] = process.argv.slice(2);
try {
  const envelope = fields(readFileSync(file));
  const payload = only(envelope, 1);
  const algorithm = only(envelope, 2).toString("utf8");
  const keyId = only(envelope, 3).toString("utf8");
  const signature = only(envelope, 4);
  if (algorithm !== "ed25519") throw new Error(`unknown algorithm ${algorithm}`);

  const entry = trusted.split(",").find((item) => item.startsWith(keyId + ":"));
  if (!entry) throw new Error(`key ${keyId} is not trusted`);
  const raw = Buffer.from(entry.slice(keyId.length + 1), "base64");
  const publicKey = createPublicKey({
    key: { kty: "OKP", crv: "Ed25519", x: raw.toString("base64url") },
    format: "jwk",
  });
  const digest = createHash("sha256").update(payload).digest();
  const verified = verify(null, Buffer.concat([SIGNING_TAG, digest]), publicKey, signature);
  const teamId = only(fields(payload), 1).toString("utf8");
  console.log(JSON.stringify({ verified, keyId, teamId }));
} catch (error) {
  console.log(JSON.stringify({ verified: false, error: String(error.message ?? error) }));
}
