#!/usr/bin/env node
// Validates Kubernetes objects against the API's schemas, as the API server would on
// `kubectl apply`: field types, required fields, enumerations, and fields the API does not have.
//
// Usage: validate_api.js MODULES_DIR < objects.json
//   objects.json: a JSON array of objects (the rendered kustomization). MODULES_DIR: the folder
//   whose node_modules holds the locked packages of tests/deploy/package-lock.json.
// Prints a JSON array of problems, one string each ([] when all is well), and exits 0; exits 2
// when it cannot run at all.
"use strict";

const fs = require("fs");
const path = require("path");
const { createRequire } = require("module");

// The API versions of Kubernetes 1.30 that the manifests may use. The schema package keeps the
// schemas of versions the API server no longer serves (policy/v1beta1, autoscaling/v2beta2...),
// so a schema being found proves nothing about the cluster. Its schemas are those of 1.33 (no
// release has 1.30's; 4.4 has 1.27's, without the preStop sleep action): a field added after
// 1.30 passes here.
const ALLOWED_API_VERSIONS = ["apps/v1", "v1", "policy/v1", "autoscaling/v2", "networking.k8s.io/v1"];

// A copy of `value` whose objects remember which of their keys the validator read. A generated
// validator reads every property its schema declares (and every key of a map), so a key it never
// read is one the API does not know: the schemas themselves allow unknown properties.
function tracked(value, pointer, records) {
  if (Array.isArray(value)) return value.map((v, i) => tracked(v, `${pointer}/${i}`, records));
  if (value === null || typeof value !== "object") return value;
  const copy = {};
  for (const [key, v] of Object.entries(value)) copy[key] = tracked(v, `${pointer}/${key}`, records);
  const read = new Set();
  records.push({ pointer, keys: Object.keys(copy), read });
  return new Proxy(copy, {
    get(target, key, receiver) {
      if (typeof key === "string") read.add(key);
      return Reflect.get(target, key, receiver);
    },
  });
}

function modelClass(modulesDir, apiVersion, kind) {
  // The package is laid out as GROUP/VERSION/KIND, the core group as v1/KIND.
  const file = path.join(modulesDir, "node_modules", "kubernetes-models", apiVersion, `${kind}.js`);
  if (!/^[A-Za-z0-9]+$/.test(kind) || !fs.existsSync(file)) return null;
  return createRequire(path.join(modulesDir, "package.json"))(`kubernetes-models/${apiVersion}/${kind}`)[kind];
}

function problems(objects, modulesDir) {
  const found = [];
  for (const object of objects) {
    const { apiVersion, kind } = object;
    const what = `${kind} ${(object.metadata || {}).name}`;
    if (!ALLOWED_API_VERSIONS.includes(apiVersion)) {
      found.push(`${what}: ${apiVersion} is not an API version of Kubernetes 1.30 that the manifests may use ` +
        `(${ALLOWED_API_VERSIONS.join(", ")})`);
      continue;
    }
    const Model = modelClass(modulesDir, apiVersion, kind);
    if (!Model) {
      found.push(`${what}: ${apiVersion} has no kind ${kind}`);
      continue;
    }
    const records = [];
    const probe = tracked(object, "", records);
    const invalid = [];
    try {
      // The model's own validate, run on the tracked object itself rather than on the copy a
      // new instance would make.
      Model.prototype.validate.call(probe);
    } catch (err) {
      if (!Array.isArray(err.errors)) throw err;
      for (const e of err.errors) {
        found.push(`${what}: ${e.instancePath || "/"} ${e.message}`);
        if (e.keyword === "type") invalid.push(e.instancePath);
      }
    }
    // Inside a value of the wrong type, or under an unknown field, the validator reads nothing:
    // only the outermost unknown field is worth a word.
    const unknown = [];
    const skipped = (pointer) => invalid.concat(unknown).some((p) => pointer === p || pointer.startsWith(`${p}/`));
    // tracked() records an object after everything inside it: reversed, parents come first.
    for (const { pointer, keys, read } of records.reverse()) {
      if (skipped(pointer)) continue;
      for (const key of keys) {
        if (!read.has(key)) unknown.push(`${pointer}/${key}`);
      }
    }
    for (const pointer of unknown) found.push(`${what}: ${pointer} is not a field of ${apiVersion} ${kind}`);
  }
  return found;
}

function main() {
  const modulesDir = process.argv[2];
  if (!modulesDir || !fs.existsSync(path.join(modulesDir, "node_modules", "kubernetes-models"))) {
    process.stderr.write(`validate_api: no node_modules/kubernetes-models in ${modulesDir}: run scripts/setup.sh --rolling\n`);
    process.exit(2);
  }
  const objects = JSON.parse(fs.readFileSync(0, "utf8"));
  process.stdout.write(JSON.stringify(problems(objects, path.resolve(modulesDir))) + "\n");
}

main();
