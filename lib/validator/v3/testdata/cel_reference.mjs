// Evaluates rule expressions with the reference evaluator of the expression language, as a
// judge of ours. Reads from standard input a JSON list of {"rule", "self", "oldSelf"} (integers
// written {"$int": "digits"}, objects as maps) and prints a JSON list holding, for each, true,
// false or "error". The first argument is the folder the evaluator's package is installed in.
import { createRequire } from 'node:module';
import { readFileSync } from 'node:fs';

const req = createRequire(process.argv[2] + '/');
const { run } = req('@bufbuild/cel');
const { strings } = req('@bufbuild/cel/ext');

function value(v) {
  if (Array.isArray(v)) {
    return v.map(value);
  }
  if (v !== null && typeof v === 'object') {
    const keys = Object.keys(v);
    if (keys.length === 1 && keys[0] === '$int') {
      return BigInt(v.$int);
    }
    return new Map(keys.map((k) => [k, value(v[k])]));
  }
  return v;
}

const out = [];
for (const c of JSON.parse(readFileSync(0, 'utf8'))) {
  const bindings = { self: value(c.self) };
  if (c.oldSelf !== undefined) {
    bindings.oldSelf = value(c.oldSelf);
  }
  try {
    const r = run(c.rule, bindings, { funcs: strings });
    out.push(typeof r === 'boolean' ? r : 'error');
  } catch (e) {
    out.push('error');
  }
}
process.stdout.write(JSON.stringify(out));
