// Cross-check peer of the sheet engine's tests: reads cases as JSON on stdin
// ({"cases": [{"cols", "rows", "cells": {"A1": text}, "targets": [name]}]}),
// works each out in HyperFormula and writes the values as JSON on stdout,
// one list per case: {"kind": "number"|"text"|"bool"|"error"|"empty", ...}.
// Functions HyperFormula lacks (RANK) are asked of formula.js directly:
// {"calls": [{"fn": "RANKEQ", "args": [...]}]} gives "called", one value each.
// With "time": true each case is built and read `repeat` times and the
// milliseconds of those runs are reported beside the values.
'use strict';
const { HyperFormula } = require('hyperformula');
const formulajs = require('@formulajs/formulajs');

function position(name) {
  const m = /^([A-Z]{1,2})([0-9]+)$/.exec(name);
  if (!m) throw new Error('not a cell name: ' + name);
  let col = 0;
  for (const ch of m[1]) col = col * 26 + (ch.charCodeAt(0) - 64);
  return { col: col - 1, row: Number(m[2]) - 1 };
}

// HyperFormula knows TRUE and FALSE only as functions and RANK by its newer
// name RANK.EQ: bare words outside quoted texts are written its way before
// the formula reaches it.
function dialect(text) {
  if (typeof text !== 'string' || !text.trimStart().startsWith('=')) return text;
  return text
    .split('"')
    .map((part, i) => (i % 2
        ? part
        : part.replace(/\b(TRUE|FALSE)\b(?!\s*\()/gi, '$1()').replace(/\bRANK\s*\(/gi, 'RANK.EQ(')))
    .join('"');
}

function grid(c) {
  const data = [];
  for (let r = 0; r < c.rows; r++) data.push(new Array(c.cols).fill(null));
  for (const [name, text] of Object.entries(c.cells)) {
    const p = position(name);
    data[p.row][p.col] = dialect(text);
  }
  return data;
}

function shown(v) {
  if (v === null || v === undefined) return { kind: 'empty' };
  if (typeof v === 'number') return { kind: 'number', num: v };
  if (typeof v === 'string') return { kind: 'text', text: v };
  if (typeof v === 'boolean') return { kind: 'bool', bool: v };
  if (v instanceof Error) return { kind: 'error', code: v.message };
  if (typeof v === 'object' && typeof v.value === 'string') return { kind: 'error', code: v.value };
  return { kind: 'unknown', text: String(v) };
}

function work(c) {
  const hf = HyperFormula.buildFromArray(grid(c), { licenseKey: 'gpl-v3', smartRounding: false });
  const out = c.targets.map((t) => {
    const p = position(t);
    return shown(hf.getCellValue({ sheet: 0, row: p.row, col: p.col }));
  });
  hf.destroy();
  return out;
}

let input = '';
process.stdin.setEncoding('utf8');
process.stdin.on('data', (d) => (input += d));
process.stdin.on('end', () => {
  const req = JSON.parse(input);
  const values = (req.cases || []).map(work);
  const reply = { values };
  if (req.calls) reply.called = req.calls.map((c) => shown(formulajs[c.fn](...c.args)));
  if (req.time) {
    const repeat = req.repeat || 1;
    const start = process.hrtime.bigint();
    for (let i = 0; i < repeat; i++) req.cases.forEach(work);
    reply.ms = Number(process.hrtime.bigint() - start) / 1e6;
  }
  process.stdout.write(JSON.stringify(reply));
});
