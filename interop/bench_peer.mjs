// The js-libp2p side of bench/p2p_vs_js, speaking the same bench protocol
// as build/bin/p2p_bench. One JSON object per line.
//
//   node bench_peer.mjs serve [--transport T]      until standard input closes
//   node bench_peer.mjs bulk --to ADDR --mib N [--transport T]
//   node bench_peer.mjs dm --to ADDR --count N [--transport T]
//
// T is tcp (the default) or quic, which needs Node 22; a client's T must be
// the one ADDR names.
import './polyfill.mjs'
import { randomBytes } from 'node:crypto'
import { createJsNode, multiaddr, readAll, sendDm } from './js_peer.mjs'

const BULK_PROTOCOL = '/tavoku/bench-bulk/1.0.0'
const CHUNK = 256 * 1024

const [mode, ...rest] = process.argv.slice(2)
const options = {}
for (let i = 0; i + 1 < rest.length; i += 2) options[rest[i].replace(/^--/, '')] = rest[i + 1]
const transport = options.transport ?? 'tcp'

if (mode === 'serve') {
  const { node } = await createJsNode({ listen: true, serveDm: true, transport })
  await node.handle(BULK_PROTOCOL, async (stream) => {
    let total = 0n
    for await (const chunk of stream) total += BigInt(chunk.byteLength)
    const count = new Uint8Array(8)
    new DataView(count.buffer).setBigUint64(0, total)
    stream.send(count)
    await stream.close()
  })
  console.log(JSON.stringify({ address: node.getMultiaddrs()[0].toString() }))
  process.stdin.resume()
  process.stdin.on('end', async () => { await node.stop(); process.exit(0) })
} else {
  const { node } = await createJsNode({ transport })
  const connection = await node.dial(multiaddr(options.to))
  if (mode === 'bulk') {
    const mib = Number(options.mib ?? 256)
    const chunk = randomBytes(CHUNK)
    const total = mib * 1024 * 1024
    const start = process.hrtime.bigint()
    const stream = await connection.newStream(BULK_PROTOCOL)
    const reply = readAll(stream)
    for (let sent = 0; sent < total; sent += CHUNK) {
      if (!stream.send(chunk)) await stream.onDrain()
    }
    await stream.close()
    await reply
    const seconds = Number(process.hrtime.bigint() - start) / 1e9
    console.log(JSON.stringify({ bytes: total, seconds, mib_s: mib / seconds }))
  } else if (mode === 'dm') {
    const count = Number(options.count ?? 2000)
    const data = randomBytes(1024)
    await sendDm(node, connection, data)
    const start = process.hrtime.bigint()
    for (let i = 0; i < count; i++) await sendDm(node, connection, data)
    const seconds = Number(process.hrtime.bigint() - start) / 1e9
    console.log(JSON.stringify({ requests: count, seconds, per_second: count / seconds }))
  }
  await node.stop()
  process.exit(0)
}
