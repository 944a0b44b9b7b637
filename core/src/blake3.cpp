#include "tavoku/core/blake3.hpp"

#include <sodium.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstring>

#include "blake3_internal.hpp"

namespace tavoku::core::blake3 {
namespace detail {
namespace {

std::uint32_t load_le32(const std::uint8_t* p) {
  return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 |
         std::uint32_t{p[3]} << 24;
}

void store_le32(std::uint8_t* p, std::uint32_t w) {
  p[0] = static_cast<std::uint8_t>(w);
  p[1] = static_cast<std::uint8_t>(w >> 8);
  p[2] = static_cast<std::uint8_t>(w >> 16);
  p[3] = static_cast<std::uint8_t>(w >> 24);
}

void store_words(std::uint8_t* out, const std::uint32_t* words, std::size_t count) {
  for (std::size_t i = 0; i < count; ++i)
    store_le32(out + 4 * i, words[i]);
}

// Constant indices everywhere, so once inlined the state lives in registers.
[[gnu::always_inline]] inline void g(std::uint32_t v[16], int a, int b, int c, int d,
                                     std::uint32_t x, std::uint32_t y) {
  v[a] = v[a] + v[b] + x;
  v[d] = std::rotr(v[d] ^ v[a], 16);
  v[c] = v[c] + v[d];
  v[b] = std::rotr(v[b] ^ v[c], 12);
  v[a] = v[a] + v[b] + y;
  v[d] = std::rotr(v[d] ^ v[a], 8);
  v[c] = v[c] + v[d];
  v[b] = std::rotr(v[b] ^ v[c], 7);
}

template <int R>
[[gnu::always_inline]] inline void round(std::uint32_t v[16], const std::uint32_t m[16]) {
  constexpr const std::uint8_t* s = kSchedule[R];
  g(v, 0, 4, 8, 12, m[s[0]], m[s[1]]);
  g(v, 1, 5, 9, 13, m[s[2]], m[s[3]]);
  g(v, 2, 6, 10, 14, m[s[4]], m[s[5]]);
  g(v, 3, 7, 11, 15, m[s[6]], m[s[7]]);
  g(v, 0, 5, 10, 15, m[s[8]], m[s[9]]);
  g(v, 1, 6, 11, 12, m[s[10]], m[s[11]]);
  g(v, 2, 7, 8, 13, m[s[12]], m[s[13]]);
  g(v, 3, 4, 9, 14, m[s[14]], m[s[15]]);
}

void portable_chunks(const std::uint8_t* input, const std::uint32_t key[8], std::uint64_t counter,
                     std::uint8_t flags, std::uint8_t* out) {
  std::uint32_t cv[8];
  std::copy_n(key, 8, cv);
  std::uint32_t words[16];
  constexpr std::size_t kBlocks = kChunkLen / kBlockLen;
  for (std::size_t b = 0; b < kBlocks; ++b) {
    const auto block_flags = static_cast<std::uint8_t>(flags | (b == 0 ? kChunkStart : 0) |
                                                       (b + 1 == kBlocks ? kChunkEnd : 0));
    compress(cv, input + b * kBlockLen, kBlockLen, counter, block_flags, words);
    std::copy_n(words, 8, cv);
  }
  store_words(out, cv, 8);
}

void portable_parents(const std::uint8_t* input, const std::uint32_t key[8], std::uint8_t flags,
                      std::uint8_t* out) {
  std::uint32_t words[16];
  compress(key, input, kBlockLen, 0, static_cast<std::uint8_t>(flags | kParent), words);
  store_words(out, words, 8);
}

void portable_root_blocks(const std::uint32_t cv[8], const std::uint8_t block[64],
                          std::uint8_t block_len, std::uint64_t counter, std::uint8_t flags,
                          std::uint8_t* out) {
  std::uint32_t words[16];
  compress(cv, block, block_len, counter, flags, words);
  store_words(out, words, 16);
}

struct KernelTable {
  const Kernel* list[4];
  std::size_t size;
};

const KernelTable& kernel_table() {
  static const KernelTable table = [] {
    KernelTable t{};
#ifdef TAVOKU_BLAKE3_X86
    // __builtin_cpu_supports also checks that the OS saves the wider
    // registers, so a listed kernel is safe to run.
    __builtin_cpu_init();
    if (__builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512vl")) {
      t.list[t.size++] = &kAvx512Kernel;
    }
    if (__builtin_cpu_supports("avx2")) t.list[t.size++] = &kAvx2Kernel;
    if (__builtin_cpu_supports("sse4.1")) t.list[t.size++] = &kSse41Kernel;
#endif
    t.list[t.size++] = &kPortableKernel;
    return t;
  }();
  return table;
}

std::atomic<std::size_t> g_first_active{0};

}  // namespace

const Kernel kPortableKernel{"portable", 1, portable_chunks, portable_parents,
                             portable_root_blocks};

void compress(const std::uint32_t cv[8], const std::uint8_t block[64], std::uint8_t block_len,
              std::uint64_t counter, std::uint8_t flags, std::uint32_t out[16]) {
  std::uint32_t m[16];
  for (int i = 0; i < 16; ++i)
    m[i] = load_le32(block + 4 * i);
  std::uint32_t v[16] = {cv[0],
                         cv[1],
                         cv[2],
                         cv[3],
                         cv[4],
                         cv[5],
                         cv[6],
                         cv[7],
                         kIv[0],
                         kIv[1],
                         kIv[2],
                         kIv[3],
                         static_cast<std::uint32_t>(counter),
                         static_cast<std::uint32_t>(counter >> 32),
                         block_len,
                         flags};
  round<0>(v, m);
  round<1>(v, m);
  round<2>(v, m);
  round<3>(v, m);
  round<4>(v, m);
  round<5>(v, m);
  round<6>(v, m);
  for (int i = 0; i < 8; ++i) {
    out[i + 8] = v[i + 8] ^ cv[i];
    out[i] = v[i] ^ v[i + 8];
  }
}

std::span<const Kernel* const> supported_kernels() {
  const KernelTable& t = kernel_table();
  return {t.list, t.size};
}

std::span<const Kernel* const> active_kernels() {
  return supported_kernels().subspan(g_first_active.load(std::memory_order_relaxed));
}

void limit_kernels(const Kernel* widest) {
  const auto all = supported_kernels();
  const auto it = std::find(all.begin(), all.end(), widest);
  g_first_active.store(it == all.end() ? 0 : static_cast<std::size_t>(it - all.begin()),
                       std::memory_order_relaxed);
}

}  // namespace detail

namespace {

using detail::Kernel;

// Bulk input is hashed in complete subtrees of at most this many chunks,
// straight from the caller's buffer. Bounds the scratch space on the stack;
// the few parents above this size are merged one by one on the CV stack.
constexpr std::size_t kMaxSubtreeChunks = 128;

// The inputs of a node's last compression: enough to produce its chaining
// value or, for the root, any part of the output stream.
struct Node {
  std::uint32_t cv[8];
  std::uint8_t block[kBlockLen];
  std::uint8_t block_len;
  std::uint64_t counter;
  std::uint8_t flags;
};

void wipe(void* p, std::size_t len) {
  sodium_memzero(p, len);
}

void words_from_bytes(const std::uint8_t* bytes, std::uint32_t words[8]) {
  for (int i = 0; i < 8; ++i)
    words[i] = detail::load_le32(bytes + 4 * i);
}

// `count` chunk chaining values; each kernel takes the batches it can fill.
void hash_chunks(std::span<const Kernel* const> kernels, const std::uint8_t* input,
                 std::size_t count, const std::uint32_t key[8], std::uint64_t counter,
                 std::uint8_t flags, std::uint8_t* out) {
  for (const Kernel* k : kernels) {
    for (; count >= k->degree; count -= k->degree) {
      k->chunks(input, key, counter, flags, out);
      input += k->degree * kChunkLen;
      counter += k->degree;
      out += k->degree * kOutLen;
    }
  }
}

void hash_parents(std::span<const Kernel* const> kernels, const std::uint8_t* input,
                  std::size_t count, const std::uint32_t key[8], std::uint8_t flags,
                  std::uint8_t* out) {
  for (const Kernel* k : kernels) {
    for (; count >= k->degree; count -= k->degree) {
      k->parents(input, key, flags, out);
      input += k->degree * 2 * kOutLen;
      out += k->degree * kOutLen;
    }
  }
}

// Chaining values of the complete subtree over `count` chunks (a power of
// two up to kMaxSubtreeChunks), reduced to `keep` (1 or 2) values: its root,
// or its root's two children when the subtree might be the whole input and
// its root compression must wait. `cvs` holds count and `scratch` count / 2
// chaining values; each tree level is reduced from one into the other.
void hash_subtree(std::span<const Kernel* const> kernels, const std::uint8_t* input,
                  std::size_t count, const std::uint32_t key[8], std::uint64_t counter,
                  std::uint8_t flags, std::size_t keep, std::uint8_t* cvs, std::uint8_t* scratch,
                  std::uint8_t* out) {
  hash_chunks(kernels, input, count, key, counter, flags, cvs);
  std::uint8_t* from = cvs;
  std::uint8_t* to = scratch;
  for (; count > keep; count /= 2) {
    hash_parents(kernels, from, count / 2, key, flags, to);
    std::swap(from, to);
  }
  std::memcpy(out, from, keep * kOutLen);
}

void write_output(const Node& node, std::uint64_t offset, std::span<std::uint8_t> out) {
  const auto kernels = detail::active_kernels();
  alignas(64) std::uint8_t blocks[16 * kBlockLen];
  std::uint64_t counter = offset / kBlockLen;
  std::size_t skip = offset % kBlockLen;
  const auto flags = static_cast<std::uint8_t>(node.flags | detail::kRoot);
  while (!out.empty()) {
    const std::size_t needed = (skip + out.size() + kBlockLen - 1) / kBlockLen;
    // The portable kernel (degree 1) is last, so this always finds one.
    const Kernel* k = *std::find_if(kernels.begin(), kernels.end(),
                                    [&](const Kernel* c) { return c->degree <= needed; });
    k->root_blocks(node.cv, node.block, node.block_len, counter, flags, blocks);
    const std::size_t n = std::min(k->degree * kBlockLen - skip, out.size());
    std::memcpy(out.data(), blocks + skip, n);
    out = out.subspan(n);
    skip = 0;
    counter += k->degree;
  }
  wipe(blocks, sizeof blocks);
}

}  // namespace

Hasher::Hasher() : Hasher(detail::kIv, 0) {}

Hasher::Hasher(const std::uint32_t key[8], std::uint8_t flags) : flags_(flags) {
  std::copy_n(key, 8, key_.begin());
  chunk_cv_ = key_;
}

Hasher Hasher::keyed(const ByteArray<kKeyLen>& key) {
  std::uint32_t words[8];
  words_from_bytes(key.data(), words);
  Hasher h(words, detail::kKeyedHash);
  wipe(words, sizeof words);
  return h;
}

Hasher Hasher::derive_key(std::string_view context) {
  Hasher context_hasher(detail::kIv, detail::kDeriveKeyContext);
  context_hasher.update(as_bytes(context));
  const ByteArray<kOutLen> context_key = context_hasher.finalize();
  std::uint32_t words[8];
  words_from_bytes(context_key.data(), words);
  return Hasher(words, detail::kDeriveKeyMaterial);
}

Hasher::~Hasher() {
  wipe_progress();
  wipe(key_.data(), sizeof key_);
}

void Hasher::wipe_progress() {
  wipe(chunk_cv_.data(), sizeof chunk_cv_);
  wipe(block_.data(), sizeof block_);
  wipe(stack_.data(), std::size_t{stack_len_} * kOutLen);
  chunk_counter_ = 0;
  block_len_ = 0;
  blocks_compressed_ = 0;
  stack_len_ = 0;
}

void Hasher::reset() {
  wipe_progress();
  chunk_cv_ = key_;
}

void Hasher::chunk_update(const std::uint8_t* data, std::size_t len) {
  std::uint32_t words[16];
  const auto compress_block = [&](const std::uint8_t* block) {
    const auto flags =
        static_cast<std::uint8_t>(flags_ | (blocks_compressed_ == 0 ? detail::kChunkStart : 0));
    detail::compress(chunk_cv_.data(), block, kBlockLen, chunk_counter_, flags, words);
    std::copy_n(words, 8, chunk_cv_.begin());
    ++blocks_compressed_;
  };
  while (len > 0) {
    // A full buffer is compressed only once more input shows it is not the
    // chunk's last block.
    if (block_len_ == kBlockLen) {
      compress_block(block_.data());
      block_len_ = 0;
    }
    for (; block_len_ == 0 && len > kBlockLen; data += kBlockLen, len -= kBlockLen) {
      compress_block(data);
    }
    const std::size_t take = std::min(kBlockLen - block_len_, len);
    std::memcpy(block_.data() + block_len_, data, take);
    block_len_ = static_cast<std::uint8_t>(block_len_ + take);
    data += take;
    len -= take;
  }
  wipe(words, sizeof words);
}

void Hasher::push_chunk() {
  std::uint32_t words[16];
  const auto flags = static_cast<std::uint8_t>(
      flags_ | (blocks_compressed_ == 0 ? detail::kChunkStart : 0) | detail::kChunkEnd);
  detail::compress(chunk_cv_.data(), block_.data(), block_len_, chunk_counter_, flags, words);
  std::uint8_t cv[kOutLen];
  detail::store_words(cv, words, 8);
  push_subtree(cv, 1);
  wipe(words, sizeof words);
  wipe(cv, sizeof cv);
  chunk_cv_ = key_;
  wipe(block_.data(), sizeof block_);
  block_len_ = 0;
  blocks_compressed_ = 0;
}

// Adds the chaining value of the complete subtree over the next `chunks`
// chunks (a power of two dividing the chunk count). Pairs of equal subtrees
// are merged lazily, only here: new input proves that none of the parents
// completed so far is the root, which finalize_at may still need to build.
void Hasher::push_subtree(const std::uint8_t* cv, std::uint64_t chunks) {
  std::uint8_t block[kBlockLen];
  std::uint32_t words[16];
  // A finished stack holds one subtree per set bit of the chunk count.
  const auto settled = static_cast<std::size_t>(std::popcount(chunk_counter_));
  for (; stack_len_ > settled; --stack_len_) {
    std::uint8_t* left = stack_.data() + (std::size_t{stack_len_} - 2) * kOutLen;
    std::memcpy(block, left, kBlockLen);
    detail::compress(key_.data(), block, kBlockLen, 0,
                     static_cast<std::uint8_t>(flags_ | detail::kParent), words);
    detail::store_words(left, words, 8);
    wipe(left + kOutLen, kOutLen);  // the merged right child, now above the top
  }
  std::memcpy(stack_.data() + std::size_t{stack_len_} * kOutLen, cv, kOutLen);
  ++stack_len_;
  chunk_counter_ += chunks;
  wipe(block, sizeof block);
  wipe(words, sizeof words);
}

Hasher& Hasher::update(ByteView data) {
  const std::uint8_t* p = data.data();
  std::size_t n = data.size();
  const auto kernels = detail::active_kernels();
  alignas(64) std::uint8_t cvs[kMaxSubtreeChunks * kOutLen];
  alignas(64) std::uint8_t scratch[kMaxSubtreeChunks / 2 * kOutLen];
  bool used_scratch = false;
  while (n > 0) {
    if (chunk_len() == kChunkLen) push_chunk();
    // Whole chunks go straight from the caller's buffer in complete
    // subtrees, except a lone first chunk, which may turn out to be the root.
    if (chunk_len() == 0 && n >= kChunkLen && (chunk_counter_ > 0 || n >= 2 * kChunkLen)) {
      // The largest subtree that fits and starts at a multiple of its own
      // size, as the tree shape demands.
      std::size_t count = std::bit_floor(std::min(n / kChunkLen, kMaxSubtreeChunks));
      if (chunk_counter_ != 0) {
        count =
            std::min<std::uint64_t>(count, std::uint64_t{1} << std::countr_zero(chunk_counter_));
      }
      // A subtree starting at chunk 0 may be the whole tree, so its two
      // halves go on the stack unmerged.
      const std::size_t keep = chunk_counter_ == 0 ? 2 : 1;
      std::uint8_t subtree_cvs[2 * kOutLen];
      hash_subtree(kernels, p, count, key_.data(), chunk_counter_, flags_, keep, cvs, scratch,
                   subtree_cvs);
      used_scratch = true;
      for (std::size_t i = 0; i < keep; ++i)
        push_subtree(subtree_cvs + i * kOutLen, count / keep);
      wipe(subtree_cvs, sizeof subtree_cvs);
      p += count * kChunkLen;
      n -= count * kChunkLen;
      continue;
    }
    const std::size_t take = std::min(n, kChunkLen - chunk_len());
    chunk_update(p, take);
    p += take;
    n -= take;
  }
  if (used_scratch) {
    wipe(cvs, sizeof cvs);
    wipe(scratch, sizeof scratch);
  }
  return *this;
}

void Hasher::finalize_at(std::uint64_t offset, std::span<std::uint8_t> out) const {
  Node node{};
  std::copy(chunk_cv_.begin(), chunk_cv_.end(), node.cv);
  std::memcpy(node.block, block_.data(), block_len_);
  node.block_len = block_len_;
  node.counter = chunk_counter_;
  node.flags = static_cast<std::uint8_t>(
      flags_ | (blocks_compressed_ == 0 ? detail::kChunkStart : 0) | detail::kChunkEnd);
  // The stack is folded from the top: each waiting subtree is the left
  // sibling of everything to its right, and the last node folded is the root.
  std::uint8_t stack[kMaxDepth * kOutLen];
  std::size_t depth = stack_len_;
  std::memcpy(stack, stack_.data(), depth * kOutLen);
  std::uint32_t words[16];
  const auto parent_flags = static_cast<std::uint8_t>(flags_ | detail::kParent);
  const auto make_parent = [&](const std::uint8_t* children) {
    std::memcpy(node.block, children, kBlockLen);
    std::copy(key_.begin(), key_.end(), node.cv);
    node.block_len = kBlockLen;
    node.counter = 0;
    node.flags = parent_flags;
  };
  if (chunk_len() > 0 || depth == 0) {
    // The chunk in progress follows the stack, so merges still pending on
    // the stack complete first (as pushing this chunk would do).
    for (; depth > static_cast<std::size_t>(std::popcount(chunk_counter_)); --depth) {
      std::uint8_t* left = stack + (depth - 2) * kOutLen;
      detail::compress(key_.data(), left, kBlockLen, 0, parent_flags, words);
      detail::store_words(left, words, 8);
    }
  } else {
    // The input ended on a whole subtree: the top two entries are siblings
    // and their parent is the rightmost node.
    depth -= 2;
    make_parent(stack + depth * kOutLen);
  }
  while (depth > 0) {
    --depth;
    std::uint8_t children[kBlockLen];
    std::memcpy(children, stack + depth * kOutLen, kOutLen);
    detail::compress(node.cv, node.block, node.block_len, node.counter, node.flags, words);
    detail::store_words(children + kOutLen, words, 8);
    make_parent(children);
    wipe(children, sizeof children);
  }
  wipe(stack, stack_len_ * kOutLen);
  write_output(node, offset, out);
  wipe(&node, sizeof node);
  wipe(words, sizeof words);
}

void Hasher::finalize(std::span<std::uint8_t> out) const {
  finalize_at(0, out);
}

ByteArray<kOutLen> Hasher::finalize() const {
  ByteArray<kOutLen> out;
  finalize_at(0, out);
  return out;
}

ByteArray<kOutLen> hash(ByteView data) {
  return Hasher().update(data).finalize();
}

ByteArray<kOutLen> keyed_hash(const ByteArray<kKeyLen>& key, ByteView data) {
  return Hasher::keyed(key).update(data).finalize();
}

void derive_key(std::string_view context, ByteView key_material, std::span<std::uint8_t> out) {
  Hasher::derive_key(context).update(key_material).finalize(out);
}

ByteArray<kOutLen> derive_key(std::string_view context, ByteView key_material) {
  ByteArray<kOutLen> out;
  derive_key(context, key_material, out);
  return out;
}

}  // namespace tavoku::core::blake3
