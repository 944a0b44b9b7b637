// Local discovery between our mDNS (build/bin/tavoku-peer mdns) and
// js-libp2p's @libp2p/mdns, each in a network namespace of its own joined
// by a veth pair with multicast on, made here and removed afterwards. Needs
// root and the ip command; skipped otherwise. Nothing leaves the pair.
import assert from 'node:assert/strict'
import { execFileSync, spawn } from 'node:child_process'
import { fileURLToPath } from 'node:url'
import { createInterface } from 'node:readline'
import { after, before, describe, it } from 'node:test'

const WAIT_MS = 30000
const here = fileURLToPath(new URL('.', import.meta.url))
const tag = `tmd${process.pid % 100000}`
const spaces = { js: `${tag}-js`, ours: `${tag}-ours` }
const addresses = { js: '10.78.0.1', ours: '10.78.0.2' }

function ip (...args) {
  execFileSync('ip', args, { stdio: ['ignore', 'ignore', 'pipe'] })
}

function canMakeNamespaces () {
  if (process.getuid?.() !== 0) return false
  try {
    execFileSync('ip', ['-V'], { stdio: 'ignore' })
    return true
  } catch {
    return false
  }
}

function makePair () {
  ip('netns', 'add', spaces.js)
  ip('netns', 'add', spaces.ours)
  ip('link', 'add', `${tag}a`, 'type', 'veth', 'peer', 'name', `${tag}b`)
  ip('link', 'set', `${tag}a`, 'netns', spaces.js)
  ip('link', 'set', `${tag}b`, 'netns', spaces.ours)
  for (const [side, dev] of [['js', `${tag}a`], ['ours', `${tag}b`]]) {
    ip('-n', spaces[side], 'addr', 'add', `${addresses[side]}/24`, 'dev', dev)
    ip('-n', spaces[side], 'link', 'set', dev, 'multicast', 'on', 'up')
    ip('-n', spaces[side], 'link', 'set', 'lo', 'up')
    // Multicast leaves by the veth, whichever socket option a side uses.
    ip('-n', spaces[side], 'route', 'add', '224.0.0.0/4', 'dev', dev)
  }
}

function removePair () {
  for (const space of Object.values(spaces)) {
    try { ip('netns', 'del', space) } catch {}
  }
}

// A process inside a namespace whose JSON lines are kept and awaited.
class Child {
  constructor (space, command, args, env = {}) {
    this.events = []
    this.waiters = []
    this.stderr = ''
    this.proc = spawn('ip', ['netns', 'exec', space, command, ...args], {
      env: { ...process.env, NO_COLOR: '1', TAVOKU_UPNP: 'off', ...env },
      stdio: ['pipe', 'pipe', 'pipe']
    })
    this.proc.stderr.on('data', (chunk) => { this.stderr = (this.stderr + chunk).slice(-8000) })
    createInterface({ input: this.proc.stdout }).on('line', (line) => {
      let event
      try { event = JSON.parse(line) } catch { return }
      this.events.push(event)
      this.waiters = this.waiters.filter((w) => !w(event))
    })
  }

  waitFor (match, what) {
    const found = this.events.find(match)
    if (found) return Promise.resolve(found)
    return new Promise((resolve, reject) => {
      const timer = setTimeout(() => {
        reject(new Error(`timed out waiting for ${what}; saw ${JSON.stringify(this.events)}\n${this.stderr}`))
      }, WAIT_MS)
      this.waiters.push((event) => {
        if (!match(event)) return false
        clearTimeout(timer)
        resolve(event)
        return true
      })
    })
  }

  stop () {
    this.proc.stdin.end()
    setTimeout(() => this.proc.kill('SIGKILL'), 5000).unref()
  }
}

describe('mdns', { skip: !canMakeNamespaces() && 'needs root and the ip command' }, () => {
  let js
  let ours
  let jsId
  let ourId

  before(async () => {
    removePair()
    makePair()
    js = new Child(spaces.js, process.execPath,
      [`${here}/mdns_js_peer.mjs`, `/ip4/${addresses.js}/tcp/0`])
    ours = new Child(spaces.ours, process.env.TAVOKU_PEER,
      ['mdns', '--listen', `/ip4/${addresses.ours}/tcp/0`])
    jsId = (await js.waitFor((e) => e.event === 'peer_id', 'the js peer id')).peer_id
    ourId = (await ours.waitFor((e) => e.event === 'peer_id', 'our peer id')).peer_id
  })

  after(() => {
    js?.stop()
    ours?.stop()
    removePair()
  })

  it('our mDNS finds the js node and connects to it', async () => {
    const found = await ours.waitFor((e) => e.event === 'discovered' && e.peer_id === jsId,
      'our discovery of the js node')
    assert.ok(found.addresses.some((a) => a.startsWith(`/ip4/${addresses.js}/tcp/`)),
      `addresses ${found.addresses}`)
    await ours.waitFor((e) => e.event === 'connected' && e.peer_id === jsId, 'our connection')
  })

  it('the js node finds ours and connects to it', async () => {
    const found = await js.waitFor((e) => e.event === 'discovered' && e.peer_id === ourId,
      'the js discovery of our node')
    assert.ok(found.addresses.some((a) => a.startsWith(`/ip4/${addresses.ours}/tcp/`)),
      `addresses ${found.addresses}`)
    await js.waitFor((e) => e.event === 'connected' && e.peer_id === ourId, 'the js connection')
  })
})
