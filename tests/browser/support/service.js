// Runs a real QuilletService for one test file, the way an administrator would: the programs are
// installed into a temporary prefix, the machine root is a temporary folder of its own, settings
// go in with `reg`, the TWAIN set-up with `quillet-twain`, and the service is installed, started
// and stopped through `sc`. Everything it starts it also stops.
'use strict';

const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const net = require('node:net');
const os = require('node:os');
const path = require('node:path');
const http = require('node:http');

const SETTINGS_KEY = 'HKLM\\SOFTWARE\\Veltrand\\QuilletServer';
const ENVIRONMENT_KEY =
  'HKLM\\SYSTEM\\CurrentControlSet\\Control\\Session Manager\\Environment';
const VIRTUAL_SCANNER = 'Quillet Virtual Scanner';

function run(cmd, args, env, { allowFail = false } = {}) {
  const r = spawnSync(cmd, args, { env, encoding: 'utf8', timeout: 120000 });
  if (r.error) throw r.error;
  if (r.status !== 0 && !allowFail) {
    throw new Error(`${path.basename(cmd)} ${args.join(' ')} failed (${r.status}):\n` +
      `${r.stdout}\n${r.stderr}`);
  }
  return r;
}

// A port that is free on loopback right now.
function freePort() {
  return new Promise((resolve, reject) => {
    const s = net.createServer();
    s.unref();
    s.on('error', reject);
    s.listen(0, '127.0.0.1', () => {
      const { port } = s.address();
      s.close(() => resolve(port));
    });
  });
}

function get(url) {
  return new Promise((resolve, reject) => {
    const req = http.get(url, { agent: false, timeout: 10000 }, (res) => {
      let body = '';
      res.setEncoding('latin1');
      res.on('data', (c) => { body += c; });
      res.on('end', () => resolve({ status: res.statusCode, headers: res.headers, body }));
    });
    req.on('timeout', () => req.destroy(new Error('timeout')));
    req.on('error', reject);
  });
}

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

function buildDir() {
  const dir = process.env.QUILLET_BUILD_DIR;
  if (!dir) throw new Error('QUILLET_BUILD_DIR must name the CMake build folder');
  return dir;
}

class QuilletService {
  // settings: registry values of the settings key (Description, Scanner, ...; null leaves one
  // unset); environment: values for the services' environment (for example a locale);
  // scanner: key=value settings of the virtual scanner (for example ['transfer=fail']);
  // tls: also serve over TLS on a port of its own, with the machine's self-signed certificate
  // (`certificate` is its PEM file, `secureUrl` the page's address there).
  constructor({ settings = {}, environment = {}, scanner = [], tls = false } = {}) {
    this.settings = { Description: 'Browser test', Scanner: VIRTUAL_SCANNER, ...settings };
    this.environment = environment;
    this.scanner = scanner;
    this.tls = tls;
    this.started = false;
    this.installed = false;
  }

  env() {
    return { PATH: `${this.bin}:${process.env.PATH}`, QUILLET_ROOT: this.root, HOME: this.temp };
  }

  tool(name, args, opts) { return run(path.join(this.bin, name), args, this.env(), opts); }
  reg(args, opts) { return this.tool('reg', args, opts); }
  sc(args, opts) { return this.tool('sc', args, opts); }

  get logPath() { return path.join(this.programDir, 'QuilletServer.log'); }
  // The activity log is written in the system code page; the tests only look for ASCII lines.
  log() {
    try { return fs.readFileSync(this.logPath, 'latin1'); } catch { return ''; }
  }

  async start() {
    this.temp = fs.mkdtempSync(path.join(os.tmpdir(), 'quillet-browser-'));
    this.prefix = path.join(this.temp, 'prefix');
    this.root = path.join(this.temp, 'root');
    fs.mkdirSync(this.root);
    run('cmake', ['--install', buildDir(), '--prefix', this.prefix], process.env);
    this.bin = path.join(this.prefix, 'sbin');
    const libdir = ['lib', 'lib64'].find((d) =>
      fs.existsSync(path.join(this.prefix, d, 'quillet', 'QuilletService')));
    if (!libdir) throw new Error(`QuilletService is not installed under ${this.prefix}`);
    this.programDir = path.join(this.prefix, libdir, 'quillet');

    this.port = await freePort();
    const more = { WebPort: String(this.port) };
    if (this.tls) {
      this.tool('quillet-tls-cert', []);
      this.certificate = path.join(this.root, 'tls', 'quillet.crt');
      this.securePort = await freePort();
      more.TlsPort = String(this.securePort);
    }
    for (const [name, value] of Object.entries({ ...this.settings, ...more })) {
      if (value === null) continue;
      this.reg(['add', SETTINGS_KEY, '/v', name, '/t', 'REG_SZ', '/d', value, '/f']);
    }
    for (const [name, value] of Object.entries(this.environment)) {
      this.reg(['add', ENVIRONMENT_KEY, '/v', name, '/t', 'REG_SZ', '/d', value, '/f']);
    }
    // The service binds every address; this machine's listen list keeps it on loopback.
    this.reg(['add', 'HKLM\\SYSTEM\\CurrentControlSet\\Services\\HTTP\\Parameters', '/v',
      'ListenOnlyList', '/t', 'REG_MULTI_SZ', '/d', '127.0.0.1', '/f']);
    this.tool('quillet-twain', ['install']);
    this.tool('quillet-twain', ['add-virtual', 'virtual', ...this.scanner]);

    run(path.join(this.programDir, 'QuilletService'), ['/install', '/silent'], this.env());
    this.installed = true;
    this.sc(['start', 'QuilletServer']);
    this.started = true;
    this.url = `http://127.0.0.1:${this.port}/`;
    if (this.tls) this.secureUrl = `https://localhost:${this.securePort}/`;
    await this.waitFor(() =>
      / (Server started|Please enter the Server description!!|Select a scanner!!)\r?$/m
        .test(this.log()), 'the service to finish starting');
    await this.waitFor(async () => {
      try { return (await get(this.url)).status === 200; } catch { return false; }
    }, 'the page to be served');
    return this;
  }

  async waitFor(check, what, timeoutMs = 60000) {
    const end = Date.now() + timeoutMs;
    for (;;) {
      if (await check()) return;
      if (Date.now() > end) {
        throw new Error(`timed out waiting for ${what}; activity log:\n${this.log()}`);
      }
      await sleep(100);
    }
  }

  waitForLog(pattern, what) {
    return this.waitFor(() => pattern.test(this.log()), what || String(pattern));
  }

  command(query) { return get(`${this.url}cmd?${query}`); }

  // Stops the service through the service manager. Should it not stop, its process (the one
  // this helper had started through `sc`) is killed, so no test leaves a service behind.
  async stop() {
    if (!this.started) return;
    this.started = false;
    const query = () => this.sc(['queryex', 'QuilletServer'], { allowFail: true }).stdout;
    const pid = Number((/^\s*PID\s*:\s*(\d+)/m.exec(query()) || [])[1]);
    this.sc(['stop', 'QuilletServer'], { allowFail: true });
    const alive = () => {
      try { process.kill(pid, 0); return true; } catch { return false; }
    };
    try {
      await this.waitFor(() => /STATE\s*:\s*\d+\s+STOPPED/.test(query()), 'the service to stop');
      // The process ends a little after it has reported stopped.
      if (pid > 0) await this.waitFor(() => !alive(), 'the service process to end');
    } catch (e) {
      if (pid > 0 && alive()) process.kill(pid, 'SIGKILL');
      throw e;
    }
  }

  // Stops the service and starts it again through the service manager, as a reboot or an
  // administrator would; the start removes every scanned image left in docroot.
  async restart() {
    await this.stop();
    // The service starts each run with a fresh activity log; the last run's must not be taken
    // for this one's.
    fs.rmSync(this.logPath, { force: true });
    this.sc(['start', 'QuilletServer']);
    this.started = true;
    await this.waitFor(() => / Server started\r?$/m.test(this.log()), 'the service to start again');
    await this.waitFor(async () => {
      try { return (await get(this.url)).status === 200; } catch { return false; }
    }, 'the page to be served again');
  }

  async dispose() {
    try {
      await this.stop();
    } finally {
      if (this.installed) {
        this.installed = false;
        run(path.join(this.programDir, 'QuilletService'), ['/uninstall', '/silent'], this.env(),
          { allowFail: true });
      }
      if (this.temp && !process.env.QUILLET_KEEP_TEMP) {
        fs.rmSync(this.temp, { recursive: true, force: true });
      }
    }
  }
}

module.exports = { QuilletService, VIRTUAL_SCANNER, get, sleep };
