// An xterm.js terminal (@xterm/headless) on a node-pty pseudo-terminal, run
// by the lab harness over stdin and stdout, one JSON object a line:
//   {"op":"write","data":"..."}      bytes typed at the keyboard
//   {"op":"snap"}                    -> {"rows":[...],"bg":[...],"cursor":[x,y]}
//   {"op":"resize","cols":N,"rows":N}
//   {"op":"quit"}
// Started as: node xtermjs.js COLS ROWS PROGRAM ARGS... (NODE_PATH names
// the folder that holds the two packages).
const { Terminal } = require("@xterm/headless");
const pty = require("node-pty");
const readline = require("readline");

const [cols, rows] = [parseInt(process.argv[2]), parseInt(process.argv[3])];
const term = new Terminal({ cols, rows, allowProposedApi: true, scrollback: 1000 });
const child = pty.spawn(process.argv[4], process.argv.slice(5), {
  name: "xterm-256color", cols, rows, cwd: process.cwd(), env: process.env,
});
child.onData((d) => term.write(d));
// The terminal's own answers (cursor reports, device attributes) go back to
// the program as a real terminal's would.
term.onData((d) => child.write(d));
child.onExit(() => process.exit(0));

function snap() {
  const buf = term.buffer.active;
  const out = { rows: [], bg: [], cursor: [buf.cursorX + 1, buf.cursorY + 1], wrapped: [] };
  for (let y = 0; y < term.rows; y++) {
    const line = buf.getLine(buf.viewportY + y);
    out.rows.push(line ? line.translateToString(false) : "");
    out.wrapped.push(line ? line.isWrapped : false);
    // A row counts as coloured when any of its cells has a background other
    // than the terminal's default.
    let coloured = false;
    if (line) {
      for (let x = 0; x < term.cols; x++) {
        const c = line.getCell(x);
        if (c && !c.isBgDefault()) { coloured = true; break; }
      }
    }
    out.bg.push(coloured);
  }
  return out;
}

readline.createInterface({ input: process.stdin }).on("line", (l) => {
  const m = JSON.parse(l);
  if (m.op === "write") child.write(m.data);
  else if (m.op === "resize") { term.resize(m.cols, m.rows); child.resize(m.cols, m.rows); }
  else if (m.op === "quit") { child.kill("SIGHUP"); process.exit(0); }
  // A snapshot waits until everything received so far has been parsed.
  if (m.op === "snap") term.write("", () => process.stdout.write(JSON.stringify(snap()) + "\n"));
  else process.stdout.write("{}\n");
});
