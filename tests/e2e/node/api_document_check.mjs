// Checks the served API document against the server that serves it.
//
//   node api_document_check.mjs BASE_URL
//
// First the document itself must be a valid OpenAPI 3.1 document. Then a scenario over the main
// resources (a team, an environment, a context, an SDK client and a system client, a flag with a
// stage and two variants, a stage change, the flag's versions, an approval request, the audit
// and activity pages, and refusals of each kind) checks every answer against the schema that
// its operation documents for that status, with the document as the root of every reference.
// Prints one JSON line per call and a last line {"document": {...}, "checked": n,
// "disagreements": [...]}; exits 0 when it could run the scenario at all.
import { Validator } from "@seriousme/openapi-schema-validator";
import Ajv2020 from "ajv/dist/2020.js";
import addFormats from "ajv-formats";

const base = process.argv[2];
if (!base) {
  console.error("usage: node api_document_check.mjs BASE_URL");
  process.exit(2);
}

const documentAnswer = await fetch(`${base}/api/v1/openapi.json`);
const documentText = await documentAnswer.text();
const document = JSON.parse(documentText);
const validator = new Validator();
const validity = await validator.validate(document);

const ajv = new Ajv2020({ strict: false, allErrors: true });
addFormats(ajv);
// The OpenAPI formats JSON Schema leaves open: checked where they say something of the value.
const int32 = { type: "number", validate: (n) => Number.isInteger(n) && n >= -(2 ** 31) && n < 2 ** 31 };
ajv.addFormat("int32", int32);
ajv.addFormat("int64", { type: "number", validate: (n) => Number.isInteger(n) });
ajv.addFormat("float", { type: "number", validate: () => true });
ajv.addFormat("double", { type: "number", validate: () => true });
ajv.addFormat("binary", true);
ajv.addFormat("byte", true);
ajv.addSchema(document, "openapi.json");

// The document's references, rewritten to point into the document added above.
function rooted(schema) {
  if (Array.isArray(schema)) return schema.map(rooted);
  if (schema && typeof schema === "object") {
    const out = {};
    for (const [key, value] of Object.entries(schema)) {
      out[key] = key === "$ref" && value.startsWith("#/") ? `openapi.json${value}` : rooted(value);
    }
    return out;
  }
  return schema;
}

const validators = new Map();
function validatorFor(template, method, status, mediaType) {
  const key = `${method} ${template} ${status} ${mediaType}`;
  if (!validators.has(key)) {
    const schema = document.paths[template][method.toLowerCase()].responses[status].content[mediaType].schema;
    validators.set(key, ajv.compile(rooted(schema)));
  }
  return validators.get(key);
}

let checked = 0;
const disagreements = [];

function disagree(call, problem) {
  disagreements.push({ call, problem });
}

// One call of the API, checked against the document; returns the answer's status and JSON.
async function call(method, template, { params = {}, query = "", body, token } = {}) {
  const path = template.replace(/\{(\w+)\}/g, (_, name) => encodeURIComponent(params[name]));
  const headers = {};
  if (body !== undefined) headers["Content-Type"] = "application/json";
  if (token) headers.Authorization = `Bearer ${token}`;
  const answer = await fetch(`${base}${path}${query}`, {
    method,
    headers,
    body: body === undefined ? undefined : JSON.stringify(body),
  });
  const text = await answer.text();
  const status = String(answer.status);
  const label = `${method} ${template} ${status}`;
  let json;
  try {
    json = text === "" ? undefined : JSON.parse(text);
  } catch {
    json = undefined;
  }
  checked += 1;
  const operation = document.paths[template]?.[method.toLowerCase()];
  if (!operation) {
    disagree(label, "no operation in the document");
  } else if (!operation.responses[status]) {
    disagree(label, `status not documented (documented: ${Object.keys(operation.responses).join(", ")}); body ${text.slice(0, 300)}`);
  } else {
    const documented = operation.responses[status];
    const contentType = (answer.headers.get("content-type") ?? "").split(";")[0].trim();
    if (!documented.content) {
      if (text !== "") disagree(label, `documented without a body, answered ${text.slice(0, 300)}`);
    } else if (!documented.content[contentType]) {
      disagree(label, `answered ${contentType || "no content type"}, documented ${Object.keys(documented.content).join(", ")}`);
    } else if (contentType === "application/json") {
      const check = validatorFor(template, method, status, contentType);
      if (!check(json)) {
        disagree(label, `${ajv.errorsText(check.errors, { separator: "; " })}; body ${text.slice(0, 400)}`);
      }
    }
  }
  console.log(JSON.stringify({ call: label }));
  return { status: answer.status, json };
}

async function scenario() {
  const ok = (reply, status, what) => {
    if (reply.status !== status) throw new Error(`${what}: answered ${reply.status}`);
    return reply.json;
  };
  const V = "/api/v1";

  // Refusals before anyone is signed in.
  await call("GET", `${V}/teams`);
  await call("GET", `${V}/auth/status`);
  ok(await call("POST", `${V}/admins`, {
    body: { username: "root", password: "root-password", firstName: "Grace", lastName: "Hopper", email: "root@example.com" },
  }), 201, "creating the administrator");
  await call("POST", `${V}/auth/login`, { body: { username: "root", password: "wrong-password" } });
  const login = ok(await call("POST", `${V}/auth/login`, { body: { username: "root", password: "root-password" } }), 200, "signing in");
  const token = login.token;
  await call("GET", `${V}/teams`);                          // no token
  await call("GET", `${V}/teams`, { token: "not-a-token" });  // a token that is none
  const me = login.user?.id ?? login.userId;

  const roles = ok(await call("GET", `${V}/roles`, { token }), 200, "listing roles");
  const requester = roles.find((role) => role.name === "Requester");
  const approver = roles.find((role) => role.name === "Approver");
  if (me && requester) {
    await call("POST", `${V}/users/{id}/roles`, { params: { id: me }, body: { roleIds: [requester.id] }, token });
  }

  // A team and what it holds.
  const team = ok(await call("POST", `${V}/teams`, { body: { name: "Shop" }, token }), 201, "creating the team");
  await call("POST", `${V}/teams`, { body: { name: "Shop" }, token });  // a clash
  await call("POST", `${V}/teams`, { body: { name: 7 }, token });       // bad input
  await call("GET", `${V}/teams`, { token });
  const teamId = team.id;
  const environment = ok(await call("POST", `${V}/teams/{team_id}/environments`, {
    params: { team_id: teamId }, body: { name: "production", active: true, environmentType: "Production" }, token,
  }), 201, "creating the environment");
  await call("GET", `${V}/teams/{team_id}/environments`, { params: { team_id: teamId }, token });
  await call("GET", `${V}/environments/{id}`, { params: { id: environment.id }, token });
  await call("GET", `${V}/environments/{id}`, { params: { id: "00000000-0000-4000-8000-000000000000" }, token });
  await call("GET", `${V}/environments/{id}`, { params: { id: "not-an-id" }, token });
  await call("PATCH", `${V}/environments/{id}`, { params: { id: environment.id }, body: { name: "prod" }, token });

  const context = ok(await call("POST", `${V}/teams/{team_id}/contexts`, {
    params: { team_id: teamId }, body: { key: "country", entries: ["nz", "au"] }, token,
  }), 201, "creating the context");
  await call("POST", `${V}/teams/{team_id}/contexts`, { params: { team_id: teamId }, body: { key: "country", entries: ["nz"] }, token });
  await call("GET", `${V}/teams/{team_id}/contexts`, { params: { team_id: teamId }, token });
  await call("GET", `${V}/contexts/{id}`, { params: { id: context.id }, token });
  await call("PATCH", `${V}/contexts/{id}`, { params: { id: context.id }, body: { entries: ["nz", "au", "de"] }, token });

  const client = ok(await call("POST", `${V}/teams/{team_id}/clients`, {
    params: { team_id: teamId }, body: { name: "checkout service", environmentId: environment.id, clientType: "BACKEND" }, token,
  }), 201, "creating the client");
  await call("GET", `${V}/teams/{team_id}/clients`, { params: { team_id: teamId }, token });
  await call("GET", `${V}/clients/{id}`, { params: { id: client.id }, token });
  await call("POST", `${V}/clients/{id}/rotate-key`, { params: { id: client.id }, token });
  const system = ok(await call("POST", `${V}/teams/{team_id}/system-clients`, {
    params: { team_id: teamId }, body: { name: "checkout backend", scopes: ["evaluate"], expiresAt: "2999-01-01T00:00:00Z" }, token,
  }), 201, "creating the system client");
  await call("GET", `${V}/teams/{team_id}/system-clients`, { params: { team_id: teamId }, token });
  await call("GET", `${V}/system-clients/{id}/tokens`, { params: { id: system.systemClient.id }, token });
  // A system client may evaluate, but not manage the team.
  await call("GET", `${V}/teams/{team_id}/environments`, { params: { team_id: teamId }, token: system.token });

  // A flag with a stage and two variants, its targeting and a deployment.
  const flag = ok(await call("POST", `${V}/teams/{team_id}/features`, {
    params: { team_id: teamId },
    body: {
      key: "new-checkout", featureType: "CONTEXTUAL", dependencies: [], relationships: [],
      stages: [{ environmentId: environment.id, orderIndex: 0, position: "production" }],
      variants: [
        { control: "new", value: true, valueType: "BOOLEAN" },
        { control: "classic", value: false, valueType: "BOOLEAN" },
      ],
    },
    token,
  }), 201, "creating the flag");
  await call("POST", `${V}/teams/{team_id}/features`, {
    params: { team_id: teamId },
    body: { key: "new-checkout", featureType: "CONTEXTUAL", dependencies: [], relationships: [], stages: [], variants: [] },
    token,
  });
  const stageId = flag.stages[0].id;
  await call("GET", `${V}/teams/{team_id}/features`, { params: { team_id: teamId }, token });
  await call("GET", `${V}/features/{id}`, { params: { id: flag.id }, token });
  await call("GET", `${V}/teams/{team_id}/features/by-key/{key}`, { params: { team_id: teamId, key: "new-checkout" }, token });
  await call("PUT", `${V}/stages/{stage_id}/criteria`, {
    params: { stage_id: stageId },
    body: [{
      priority: 0, variantSelectionMode: "WEIGHTED_SPLIT",
      ruleGroups: [{ logicOperator: "AND", conditions: [{ contextKey: "country", operator: "IN", value: ["nz", "au"] }] }],
      variantAllocations: [{ variantControl: "new", weight: 50 }, { variantControl: "classic", weight: 50 }],
    }],
    token,
  });
  await call("GET", `${V}/stages/{stage_id}/criteria`, { params: { stage_id: stageId }, token });
  await call("POST", `${V}/stages/{id}/request-change`, {
    params: { id: stageId }, body: { request: "DEPLOYMENT_REQUESTED", reason: "first rollout" }, token,
  });
  await call("POST", `${V}/stages/{id}/request-change`, { params: { id: stageId }, body: { request: "DEPLOYED" }, token });
  await call("POST", `${V}/stages/{id}/request-change`, { params: { id: stageId }, body: { request: "NO_SUCH_STATE" }, token });
  await call("PATCH", `${V}/features/{id}`, { params: { id: flag.id }, body: { description: "The new checkout" }, token });
  await call("POST", `${V}/evaluate`, {
    body: { featureKey: "new-checkout", environmentId: environment.id, targetingKey: "ada", context: { country: "nz" } },
    token: system.token,
  });

  // Its versions.
  const versions = ok(await call("GET", `${V}/features/{id}/versions`, { params: { id: flag.id }, token }), 200, "listing versions");
  const versionList = versions.items ?? versions;
  if (Array.isArray(versionList) && versionList.length > 0) {
    await call("GET", `${V}/features/{id}/versions/{version_id}/diff`, { params: { id: flag.id, version_id: versionList[versionList.length - 1].id }, token });
  }

  // An approval policy, and a request it holds for approval.
  if (approver) {
    await call("POST", `${V}/teams/{team_id}/approval-policies`, {
      params: { team_id: teamId },
      body: { name: "two eyes", appliesTo: "all", requiredApprovers: 1, approverRoleIds: [approver.id], approverUserIds: [] },
      token,
    });
  }
  await call("GET", `${V}/teams/{team_id}/approval-policies`, { params: { team_id: teamId }, token });
  await call("POST", `${V}/stages/{id}/request-change`, {
    params: { id: stageId }, body: { request: "ROLLBACK_REQUESTED", reason: "back out" }, token,
  });
  const requests = ok(await call("GET", `${V}/teams/{team_id}/approval-requests`, { params: { team_id: teamId }, token }), 200, "listing approval requests");
  const pending = (requests.items ?? []).find((r) => r.status === "PENDING" || r.status === "pending");
  if (pending) {
    await call("POST", `${V}/approval-requests/{id}/approve`, { params: { id: pending.id }, body: { comment: "mine" }, token });
    await call("POST", `${V}/approval-requests/{id}/cancel`, { params: { id: pending.id }, token });
  }

  // The audit and activity pages.
  await call("GET", `${V}/audit/events`, { query: `?teamId=${teamId}&limit=5`, token });
  await call("GET", `${V}/audit/events`, { query: "?limit=0", token });
  await call("GET", `${V}/audit/schema`, { token });
  await call("GET", `${V}/activity/recent`, { query: `?teamId=${teamId}&limit=5`, token });
  await call("GET", `${V}/teams/{team_id}/audit-analytics`, { params: { team_id: teamId }, token });

  // Deletions, one refused while something still uses the environment.
  await call("DELETE", `${V}/environments/{id}`, { params: { id: environment.id }, token });
  await call("DELETE", `${V}/contexts/{id}`, { params: { id: context.id }, token });
  await call("DELETE", `${V}/clients/{id}`, { params: { id: client.id }, token });
}

let failure;
try {
  await scenario();
} catch (error) {
  failure = String(error?.stack ?? error);
}
console.log(JSON.stringify({
  document: { status: documentAnswer.status, valid: validity.valid, version: validator.version, errors: validity.errors ?? null },
  checked,
  disagreements,
  failure: failure ?? null,
}));
