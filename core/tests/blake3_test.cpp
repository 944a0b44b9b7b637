/*
 * Checks the BLAKE3 hasher against published vectors, the b3sum command and its own portable
 * kernel. KernelLimit narrows the dispatcher for the length of a scope, so the same hashing code
 * can be run on one kernel after another, and kModes lets a test repeat itself for plain, keyed
 * and key-derivation hashing. Random inputs come from generators with fixed seeds, so a rerun of
 * the same build sees the same data. The vector file is found through a macro, and b3sum is
 * started through the shell.
 */
#include "tavoku/core/blake3.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "../src/blake3_internal.hpp"
#include "tavoku/core/hex.hpp"

namespace tavoku::core::blake3 {
namespace {

using detail::Kernel;

// Hashing uses only `widest` and the kernels narrower than it while alive.
class KernelLimit {
 public:
  explicit KernelLimit(const Kernel* widest) { detail::limit_kernels(widest); }
  // Null lifts the limit altogether and does not bring back an earlier one, so limits must not be
  // nested: the end of the inner one would also end the outer one.
  ~KernelLimit() { detail::limit_kernels(nullptr); }
  KernelLimit(const KernelLimit&) = delete;
  KernelLimit& operator=(const KernelLimit&) = delete;
};

// The result is empty on a CPU that runs the portable kernel alone; a loop over it then checks
// nothing and passes.
std::vector<const Kernel*> simd_kernels() {
  std::vector<const Kernel*> out;
  for (const Kernel* k : detail::supported_kernels()) {
    if (k != &detail::kPortableKernel) out.push_back(k);
  }
  return out;
}

// Each byte costs one draw, of which the low eight bits are kept. The size asked for thus decides
// what later draws from the same generator return.
Bytes random_bytes(std::mt19937_64& rng, std::size_t n) {
  Bytes out(n);
  for (auto& b : out)
    b = static_cast<std::uint8_t>(rng());
  return out;
}

std::string output_hex(const Hasher& h, std::size_t len, std::uint64_t offset = 0) {
  Bytes out(len);
  // Finalizing works on a const hasher, so one hasher can be read at several offsets and lengths.
  h.finalize_at(offset, out);
  return to_hex(out);
}

// The three modes behind one signature, for tables over modes.
struct Mode {
  const char* name;
  // A plain function pointer is enough because the lambdas in kModes capture nothing; each call
  // makes a fresh hasher.
  Hasher (*make)();
};

const ByteArray<kKeyLen> kTestKey = [] {
  ByteArray<kKeyLen> key{};
  // The bytes run 3, 10, 17 and so on up to 7 * 31 + 3 = 220, so no two are equal and a swapped or
  // dropped key byte changes the digest.
  for (std::size_t i = 0; i < key.size(); ++i)
    key[i] = static_cast<std::uint8_t>(7 * i + 3);
  return key;
}();
constexpr std::string_view kTestContext = "Tavoku 2024-06-11 blake3 self-test context";

const Mode kModes[] = {
    {"hash", [] { return Hasher(); }},
    {"keyed_hash", [] { return Hasher::keyed(kTestKey); }},
    {"derive_key", [] { return Hasher::derive_key(kTestContext); }},
};

// --- published vectors ------------------------------------------------------

struct VectorCase {
  std::size_t input_len = 0;
  // Expected outputs in hex, two digits per byte. They are longer than a default digest, which is
  // their first 2 * kOutLen digits.
  std::string hash, keyed_hash, derive_key;
};

struct Vectors {
  std::string key, context;
  std::vector<VectorCase> cases;
};

// Position just past the colon of the first `"name":` in `text`, or npos.
std::size_t value_of(std::string_view text, std::string_view name) {
  // The quotes belong to the search text: without them "hash" would also be found inside
  // "keyed_hash".
  const std::string tag = '"' + std::string(name) + '"';
  for (std::size_t at = text.find(tag); at != std::string_view::npos; at = text.find(tag, at + 1)) {
    // A quoted name with no colon behind it is a value and not a field, so the search goes on past
    // it.
    const std::size_t colon = text.find_first_not_of(" \t\r\n", at + tag.size());
    if (colon != std::string_view::npos && text[colon] == ':') return colon + 1;
  }
  return std::string_view::npos;
}

// The file's strings hold no escaped quotes, so the next quote ends a value.
std::string string_field(std::string_view text, std::string_view name) {
  const std::size_t at = value_of(text, name);
  if (at == std::string_view::npos) return {};
  const std::size_t open = text.find('"', at);
  const std::size_t close = text.find('"', open + 1);
  if (close == std::string_view::npos) return {};
  return std::string(text.substr(open + 1, close - open - 1));
}

std::size_t number_field(std::string_view text, std::string_view name) {
  std::size_t at = value_of(text, name);
  if (at == std::string_view::npos) return 0;
  at = text.find_first_not_of(" \t\r\n", at);
  // The number ends at the first character that is not a digit. A missing field also reads as 0.
  std::size_t value = 0;
  std::from_chars(text.data() + at, text.data() + text.size(), value);
  return value;
}

// Picks the fields out by text search instead of parsing JSON, which relies on the flat layout of
// the file. An unreadable file gives empty text and so an empty case list, which the calling test
// has to refuse.
Vectors load_vectors() {
  std::ifstream in(TAVOKU_BLAKE3_VECTORS);
  std::stringstream buffer;
  buffer << in.rdbuf();
  const std::string text = buffer.str();
  Vectors v;
  const std::size_t cases_at = value_of(text, "cases");
  if (cases_at == std::string::npos) return v;
  // Key and context are looked up only in the text before the case list, so they must stand ahead
  // of it in the file, and nothing inside a case can be taken for them.
  const std::string_view head = std::string_view(text).substr(0, cases_at);
  v.key = string_field(head, "key");
  v.context = string_field(head, "context_string");
  // Each case is a flat object: its fields lie between its braces.
  for (std::size_t open = text.find('{', cases_at); open != std::string::npos;) {
    const std::size_t close = text.find('}', open);
    const std::string_view object = std::string_view(text).substr(open, close - open);
    v.cases.push_back({number_field(object, "input_len"), string_field(object, "hash"),
                       string_field(object, "keyed_hash"), string_field(object, "derive_key")});
    // The search resumes at the closing brace; after the last case it finds no further brace and
    // the loop ends.
    open = text.find('{', close);
  }
  return v;
}

// Runs the cases on each supported kernel, through the incremental hasher and through the one-shot
// functions. A short BLAKE3 output is a prefix of a longer one, so a single expected string serves
// both the long output and the default digest.
TEST(Blake3, MatchesEveryPublishedVectorWithEveryKernel) {
  const Vectors v = load_vectors();
  // Without this check an unreadable file would leave the loops below empty and the test would
  // pass.
  ASSERT_FALSE(v.cases.empty()) << "no test vectors read from " << TAVOKU_BLAKE3_VECTORS;
  ASSERT_EQ(v.key.size(), kKeyLen);
  ASSERT_FALSE(v.context.empty());
  ByteArray<kKeyLen> key{};
  std::copy(v.key.begin(), v.key.end(), key.begin());

  for (const Kernel* kernel : detail::supported_kernels()) {
    KernelLimit limit(kernel);
    for (const VectorCase& c : v.cases) {
      SCOPED_TRACE(std::string(kernel->name) + ", input_len " + std::to_string(c.input_len));
      // A string no longer than the default digest would leave the extended output untested.
      ASSERT_GT(c.hash.size(), 2 * kOutLen);
      ASSERT_EQ(c.keyed_hash.size(), c.hash.size());
      ASSERT_EQ(c.derive_key.size(), c.hash.size());
      const std::size_t out_len = c.hash.size() / 2;
      Bytes input(c.input_len);
      // The input of the published vectors counts from 0 to 250 and starts over, so byte 251 is 0
      // again.
      for (std::size_t i = 0; i < input.size(); ++i)
        input[i] = static_cast<std::uint8_t>(i % 251);

      EXPECT_EQ(output_hex(Hasher().update(input), out_len), c.hash);
      EXPECT_EQ(to_hex(hash(input)), c.hash.substr(0, 2 * kOutLen));

      EXPECT_EQ(output_hex(Hasher::keyed(key).update(input), out_len), c.keyed_hash);
      EXPECT_EQ(to_hex(keyed_hash(key, input)), c.keyed_hash.substr(0, 2 * kOutLen));

      Bytes derived(out_len);
      derive_key(v.context, input, derived);
      EXPECT_EQ(to_hex(derived), c.derive_key);
      EXPECT_EQ(to_hex(derive_key(v.context, input)), c.derive_key.substr(0, 2 * kOutLen));
      EXPECT_EQ(to_hex(Hasher::derive_key(v.context).update(input).finalize()),
                c.derive_key.substr(0, 2 * kOutLen));
    }
  }
}

// --- agreement with b3sum ---------------------------------------------------

// A file in the temp folder, unique per process, removed when done.
class TempFile {
 public:
  // Only the path is made here; the file appears with the first write. The tag keeps two files of
  // the same process apart.
  explicit TempFile(const std::string& tag)
      : path_(std::filesystem::temp_directory_path() /
              ("tavoku_blake3_" + tag + "_" + std::to_string(getpid()))) {}
  // Removing a file that was never written is not an error.
  ~TempFile() { std::filesystem::remove(path_); }
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;

  void write(ByteView data) const {
    // Each write replaces the whole content, since a later input may be shorter than the one
    // before. The stream closes on return, so a command started afterwards sees all the bytes.
    std::ofstream out(path_, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data.data()),
              static_cast<std::streamsize>(data.size()));
  }
  std::string path() const { return path_.string(); }

 private:
  std::filesystem::path path_;
};

// Standard output of a shell command, without the trailing newline.
std::string run(const std::string& command) {
  // The command goes through the shell, which the callers need for quotes and input redirection.
  std::FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) {
    ADD_FAILURE() << "cannot run " << command;
    return {};
  }
  std::string out;
  char buf[4096];
  // The pipe is read to its end before pclose waits for the command; otherwise a command with much
  // output could block on a full pipe.
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, pipe)) > 0;)
    out.append(buf, n);
  const int status = pclose(pipe);
  // An ASSERT macro would not compile in a function that returns a value, so the failure is
  // recorded and the output read so far is still returned.
  EXPECT_EQ(status, 0) << command << " failed (b3sum is installed by scripts/setup)";
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r'))
    out.pop_back();
  return out;
}

TEST(Blake3, AgreesWithB3sumAcrossSizes) {
  std::mt19937_64 rng(0x7a70c0);
  // These sizes lie on and around the 64-byte block and the 1024-byte chunk, where the hasher
  // changes from one block or chunk to the next.
  std::vector<std::size_t> sizes = {0, 1, 63, 64, 65, 1023, 1024, 1025};
  // Powers of two from 2 KiB to 2 MiB give complete trees of 2 to 2048 chunks; one byte less or
  // more makes the last chunk partial or adds another.
  for (int bits = 11; bits <= 21; ++bits) {
    const std::size_t p = std::size_t{1} << bits;
    sizes.insert(sizes.end(), {p - 1, p, p + 1});
  }
  // Odd chunk counts leave uneven trees and partial SIMD batches.
  for (std::size_t chunks : {3, 5, 7, 15, 17, 31, 33, 127, 129, 255, 257, 1000}) {
    sizes.insert(sizes.end(), {chunks * kChunkLen - 1, chunks * kChunkLen, chunks * kChunkLen + 1});
  }
  sizes.insert(sizes.end(), {(3 << 20) + 12345, (5 << 20) + 1});
  for (int i = 0; i < 16; ++i)
    sizes.push_back(rng() % 300000);

  const ByteArray<kKeyLen> key = [&] {
    ByteArray<kKeyLen> k{};
    for (auto& b : k)
      b = static_cast<std::uint8_t>(rng());
    return k;
  }();
  // b3sum takes the key for keyed hashing as raw bytes from standard input, so the key gets its
  // own file to redirect from.
  const TempFile key_file("key");
  key_file.write(key);
  const TempFile data_file("data");
  const std::string context = "Tavoku 2024-06-11 b3sum cross-check";
  const std::string b3sum = "b3sum --no-names ";
  // 5000 bytes are 78 output blocks of 64 bytes and 8 bytes of another, so the output also ends
  // inside a block.
  constexpr std::size_t kLongOutput = 5000;

  for (std::size_t size : sizes) {
    SCOPED_TRACE("input size " + std::to_string(size));
    const Bytes input = random_bytes(rng, size);
    data_file.write(input);
    const std::string file = data_file.path();

    const std::string long_out =
        run(b3sum + "--length " + std::to_string(kLongOutput) + " " + file);
    const Hasher hasher = Hasher().update(input);
    EXPECT_EQ(output_hex(hasher, kLongOutput), long_out);
    // The default digest needs no second b3sum run, as it is the start of the long output.
    EXPECT_EQ(to_hex(hasher.finalize()), long_out.substr(0, 2 * kOutLen));
    EXPECT_EQ(to_hex(keyed_hash(key, input)),
              run(b3sum + "--keyed " + file + " < " + key_file.path()));
    EXPECT_EQ(to_hex(derive_key(context, input)),
              run(b3sum + "--derive-key '" + context + "' " + file));
  }
}

// --- kernels against the portable code --------------------------------------

#if defined(__x86_64__)
// A build that leaves the kernels out (say, a lost compile definition) or a
// dispatcher that never picks one would pass every other test, only slowly.
TEST(Blake3Kernels, EveryKernelTheCpuCanRunIsOffered) {
  // Kernels are compared by address, so the list has to point at the very objects named here.
  const auto offered = [](const Kernel& k) {
    const auto all = detail::supported_kernels();
    return std::find(all.begin(), all.end(), &k) != all.end();
  };
  __builtin_cpu_init();
  // The builtin returns an int that is nonzero but not necessarily 1, hence the comparison before
  // the result is matched with a bool.
  EXPECT_EQ(offered(detail::kSse41Kernel), __builtin_cpu_supports("sse4.1") != 0);
  EXPECT_EQ(offered(detail::kAvx2Kernel), __builtin_cpu_supports("avx2") != 0);
  EXPECT_EQ(offered(detail::kAvx512Kernel),
            __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512vl"));
  EXPECT_EQ(detail::supported_kernels().back(), &detail::kPortableKernel);
  // No KernelLimit is alive here, so a shorter active list would mean that a limit outlived its
  // scope.
  EXPECT_EQ(detail::active_kernels().size(), detail::supported_kernels().size());
}
#endif

// Gives each SIMD kernel one full batch and compares it with the portable kernel called once per
// lane. Lane i must equal the portable result for the i-th input, and for counter + i where a
// counter is used.
TEST(Blake3Kernels, BatchesMatchThePortableKernel) {
  std::mt19937_64 rng(42);
  const Kernel& portable = detail::kPortableKernel;
  // Counters whose lanes straddle 2^32 (at the second lane, the last lanes
  // of the wider kernels, and with a high word already set) catch a lost
  // carry into the high word.
  const std::uint64_t counters[] = {0,          1,           0xFFFFFFFE,
                                    0xFFFFFFF9, 0x2FFFFFFFD, ~std::uint64_t{0} - 40};
  const std::uint8_t mode_flags[] = {0, detail::kKeyedHash, detail::kDeriveKeyContext,
                                     detail::kDeriveKeyMaterial};
  // A skip shows up in the test report, whereas the empty loop below would count as a pass.
  if (simd_kernels().empty()) GTEST_SKIP() << "no SIMD kernel runs on this CPU";

  for (const Kernel* kernel : simd_kernels()) {
    SCOPED_TRACE(kernel->name);
    const std::size_t n = kernel->degree;
    const Bytes chunks = random_bytes(rng, n * kChunkLen);
    // A parent node hashes the outputs of its two children, so each lane takes 2 * kOutLen bytes.
    const Bytes parents = random_bytes(rng, n * 2 * kOutLen);
    // All lanes share this one block, because the output blocks of a root differ in their counter
    // alone.
    const Bytes block = random_bytes(rng, kBlockLen);
    std::uint32_t key[8];
    for (auto& w : key)
      w = static_cast<std::uint32_t>(rng());

    for (std::uint8_t flags : mode_flags) {
      Bytes got(n * kOutLen), want(n * kOutLen);
      kernel->parents(parents.data(), key, flags, got.data());
      for (std::size_t i = 0; i < n; ++i) {
        portable.parents(parents.data() + i * 2 * kOutLen, key, flags, want.data() + i * kOutLen);
      }
      EXPECT_EQ(to_hex(got), to_hex(want)) << "parents, flags " << int{flags};

      for (std::uint64_t counter : counters) {
        // Starting at 0xFFFFFFF9, lanes 0 to 6 stay below 2^32 and lane 7 reaches it exactly, so
        // that lane needs low word 0 and high word 1.
        kernel->chunks(chunks.data(), key, counter, flags, got.data());
        for (std::size_t i = 0; i < n; ++i) {
          portable.chunks(chunks.data() + i * kChunkLen, key, counter + i, flags,
                          want.data() + i * kOutLen);
        }
        EXPECT_EQ(to_hex(got), to_hex(want)) << "chunks, counter " << counter;

        // Covers an empty, a nearly empty, a partial and a full block. The buffer keeps its 64
        // random bytes throughout; only the stated length changes.
        for (std::uint8_t block_len : {0, 1, 37, 64}) {
          // These flags mark the last block of an input that fits in one chunk, whose root node is
          // expanded into output.
          const auto root_flags =
              static_cast<std::uint8_t>(flags | detail::kRoot | detail::kChunkEnd);
          // A root block yields the full 64 bytes, twice the size of the chaining values compared
          // above.
          Bytes got_out(n * kBlockLen), want_out(n * kBlockLen);
          kernel->root_blocks(key, block.data(), block_len, counter, root_flags, got_out.data());
          for (std::size_t i = 0; i < n; ++i) {
            portable.root_blocks(key, block.data(), block_len, counter + i, root_flags,
                                 want_out.data() + i * kBlockLen);
          }
          EXPECT_EQ(to_hex(got_out), to_hex(want_out))
              << "root blocks, counter " << counter << ", block_len " << int{block_len};
        }
      }
    }
  }
}

// Compares whole hashes instead of single kernel calls, so the way the hasher splits input into
// batches and falls back to narrower kernels is tested as well. The portable result serves as the
// reference.
TEST(Blake3Kernels, EveryKernelHashesLikePortableCode) {
  std::mt19937_64 rng(1234);
  std::vector<std::size_t> sizes;
  // Every chunk count up to past two full subtrees of the widest kernel's
  // batches, on and around the chunk boundary.
  for (std::size_t chunks = 1; chunks <= 40; ++chunks) {
    sizes.insert(sizes.end(), {chunks * kChunkLen - 1, chunks * kChunkLen, chunks * kChunkLen + 1});
  }
  // The first size leaves a one-byte chunk after a full tree of 128 chunks; the last ends in a
  // chunk of 77 bytes.
  sizes.insert(sizes.end(), {128 * kChunkLen + 1, 129 * kChunkLen, 300 * kChunkLen + 77});
  constexpr std::size_t kLongOutput = 3000;  // several batches of output blocks

  for (std::size_t size : sizes) {
    const Bytes input = random_bytes(rng, size);
    for (const Mode& mode : kModes) {
      std::string want;
      {
        // The inner scope ends this limit before the next one is set, since the destructor clears
        // whatever limit is in force.
        KernelLimit limit(&detail::kPortableKernel);
        want = output_hex(mode.make().update(input), kLongOutput);
      }
      for (const Kernel* kernel : simd_kernels()) {
        KernelLimit limit(kernel);
        EXPECT_EQ(output_hex(mode.make().update(input), kLongOutput), want)
            << kernel->name << ", " << mode.name << ", size " << size;
      }
    }
  }
}

TEST(Blake3Kernels, FarSeeksAcrossTheOutputCounterCarryMatchPortableCode) {
  const Bytes input(3000, 0xab);
  // Output blocks are 64 bytes, so offset 2^38 is block 2^32. The first read starts 58 bytes into
  // block 2^32 - 2 and crosses the carry almost at once, the second meets it after 1000 bytes. The
  // last offset stays 5000 short of the 64-bit maximum, so 2100 bytes do not overflow it.
  const std::uint64_t offsets[] = {(std::uint64_t{1} << 38) - 70, (std::uint64_t{1} << 38) - 1000,
                                   ~std::uint64_t{0} - 5000};
  for (std::uint64_t offset : offsets) {
    std::string want;
    {
      KernelLimit limit(&detail::kPortableKernel);
      want = output_hex(Hasher().update(input), 2100, offset);
    }
    for (const Kernel* kernel : simd_kernels()) {
      KernelLimit limit(kernel);
      EXPECT_EQ(output_hex(Hasher().update(input), 2100, offset), want)
          << kernel->name << ", offset " << offset;
    }
  }
}

// --- incremental use --------------------------------------------------------

TEST(Blake3, IncrementalUpdatesOfAnySplitMatchOneShot) {
  std::mt19937_64 rng(99);
  for (const Kernel* kernel : detail::supported_kernels()) {
    KernelLimit limit(kernel);
    for (int trial = 0; trial < 12; ++trial) {
      // The first three trials hash exactly 64, 128 and 192 chunks, one in each mode, and the
      // others a random length below 400000.
      const std::size_t size = trial < 3 ? (trial + 1) * 64 * kChunkLen : rng() % 400000;
      const Bytes input = random_bytes(rng, size);
      const Mode& mode = kModes[trial % 3];
      // The reference comes from the same kernel, so a mismatch points at the splitting and not at
      // the kernel.
      const std::string want = output_hex(mode.make().update(input), 200);

      Hasher h = mode.make();
      // Piece lengths from tiny through block and chunk sizes to whole
      // subtrees, including empty updates.
      const std::size_t scales[] = {3, 70, 2100, 70000};
      for (std::size_t at = 0; at < size;) {
        // A piece may be empty and then makes no progress; the loop ends once later draws have
        // used up the input.
        const std::size_t piece = std::min<std::size_t>(rng() % scales[rng() % 4], size - at);
        h.update(ByteView(input).subspan(at, piece));
        at += piece;
      }
      EXPECT_EQ(output_hex(h, 200), want) << kernel->name << ", " << mode.name << ", size " << size;
    }
  }
}

// Splits that end updates exactly on chunk and subtree boundaries, where
// finished subtrees wait on the stack unmerged until more input arrives.
TEST(Blake3, UpdatesEndingOnChunkAndSubtreeBoundariesMatchOneShot) {
  constexpr std::size_t K = kChunkLen;
  // {K, 0, K} puts an empty update on a boundary. {4 * K, 2 * K, 2 * K} is finalized with its
  // subtrees still waiting, while the same split with one more byte must first merge them into a
  // subtree of 8 chunks.
  const std::vector<std::vector<std::size_t>> splits = {
      {K, 0, K},
      {K, 1},
      {1, K - 1, K, 1},
      {4 * K, 2 * K, 2 * K},
      {4 * K, 2 * K, 2 * K, 1},
      {3 * K, K, 4 * K, 8 * K},
      {2 * K, 2 * K, 4 * K, 8 * K, 16 * K, 1},
      {64 * K, 64 * K},
      {129 * K, 127 * K},
      {128 * K, 128 * K, 256 * K, 3},
      {K + 1, K - 1, 2 * K},
      {5 * K, 3 * K, 24 * K, 32 * K},
  };
  std::mt19937_64 rng(77);
  for (const Kernel* kernel : detail::supported_kernels()) {
    KernelLimit limit(kernel);
    for (const auto& pieces : splits) {
      std::size_t total = 0;
      for (std::size_t p : pieces)
        total += p;
      const Bytes input = random_bytes(rng, total);
      for (const Mode& mode : kModes) {
        Hasher h = mode.make();
        std::string label = std::string(kernel->name) + ", " + mode.name + ", pieces";
        std::size_t at = 0;
        for (std::size_t p : pieces) {
          h.update(ByteView(input).subspan(at, p));
          at += p;
          label += " " + std::to_string(p);
        }
        EXPECT_EQ(output_hex(h, 100), output_hex(mode.make().update(input), 100)) << label;
      }
    }
  }
}

// BLAKE3 output can be read from any byte, so each window must equal the same part of one long
// output. The windows start and end on, before and after block boundaries, and two of them end
// exactly at byte 24000.
TEST(Blake3, OutputAtAnOffsetIsThatSliceOfTheLongOutput) {
  const Bytes input(5000, 0x5a);
  const Hasher h = Hasher().update(input);
  const std::string full = output_hex(h, 24000);
  const struct {
    std::uint64_t offset;
    std::size_t len;
  } slices[] = {{0, 0},       {0, 1},        {1, 63},    {63, 2},       {64, 64},
                {100, 1000},  {1000, 5000},  {1023, 1},  {1024, 1025},  {4095, 2},
                {8191, 8193}, {16384, 1024}, {23999, 1}, {12345, 11655}};
  for (const auto& s : slices) {
    // The long output is in hex, so byte offsets and lengths are doubled to index it.
    EXPECT_EQ(output_hex(h, s.len, s.offset), full.substr(2 * s.offset, 2 * s.len))
        << "offset " << s.offset << ", length " << s.len;
  }
}

TEST(Blake3Hasher, FinalizeLeavesTheHasherUsable) {
  std::mt19937_64 rng(5);
  const Bytes a = random_bytes(rng, 1500), b = random_bytes(rng, 3000);
  Bytes ab = a;
  ab.insert(ab.end(), b.begin(), b.end());
  for (const Mode& mode : kModes) {
    Hasher h = mode.make();
    h.update(a);
    const auto first = h.finalize();
    // A second call must give the same digest, and the update further down must go on as if
    // neither call had happened.
    EXPECT_EQ(h.finalize(), first) << mode.name;
    EXPECT_EQ(first, mode.make().update(a).finalize()) << mode.name;
    h.update(b);
    EXPECT_EQ(h.finalize(), mode.make().update(ab).finalize()) << mode.name;
  }
}

TEST(Blake3Hasher, ResetStartsOverInTheSameModeAndKey) {
  std::mt19937_64 rng(6);
  // 5000 bytes are four full chunks and 904 bytes, so the reset has both finished subtrees and a
  // partial chunk to clear.
  const Bytes before = random_bytes(rng, 5000), after = random_bytes(rng, 2100);
  for (const Mode& mode : kModes) {
    Hasher h = mode.make();
    h.update(before);
    h.reset();
    // An empty digest equal to that of a fresh hasher shows that no input is left and that the
    // mode and key are kept.
    EXPECT_EQ(h.finalize(), mode.make().finalize()) << mode.name;
    h.update(after);
    EXPECT_EQ(output_hex(h, 100), output_hex(mode.make().update(after), 100)) << mode.name;
  }
}

TEST(Blake3Hasher, CopiesContinueIndependently) {
  std::mt19937_64 rng(8);
  // Three chunks and 10 bytes leave finished subtrees as well as a partly filled block for the
  // copy to carry over.
  const Bytes common = random_bytes(rng, 3 * kChunkLen + 10);
  const Bytes left = random_bytes(rng, 4000), right = random_bytes(rng, 70);
  const auto joined = [&](const Bytes& tail) {
    Bytes out = common;
    out.insert(out.end(), tail.begin(), tail.end());
    return out;
  };
  Hasher original = Hasher::keyed(kTestKey);
  original.update(common);
  Hasher copy = original;
  // Starts as a plain hasher, so the assignment has to replace the mode and key along with the
  // input state.
  Hasher assigned;
  assigned = original;
  copy.update(left);
  original.update(right);
  EXPECT_EQ(copy.finalize(), keyed_hash(kTestKey, joined(left)));
  EXPECT_EQ(original.finalize(), keyed_hash(kTestKey, joined(right)));
  // This one gets no further input, so it also shows that neither update above reached it through
  // shared state.
  EXPECT_EQ(assigned.finalize(), keyed_hash(kTestKey, common));
}

}  // namespace
}  // namespace tavoku::core::blake3
