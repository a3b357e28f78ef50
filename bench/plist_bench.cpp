// Property-list reading and writing on a list of about 1 MiB shaped like component
// descriptions and unit states (dictionaries of strings, integers, reals, booleans and
// data): our reader on the XML and the binary form, our binary writer. Speeds are in
// MB/s of the form's bytes, on CPU time (which other load on a shared machine does not
// distort), best of several runs.
//
// Built where Debian's libplist is installed (pkg-config libplist-2.0), the bench also
// measures it on the same bytes, and runs hostile inputs through both readers, each in
// a child process with a time and memory limit, to report how each one ends.
//
//   plist_bench [MiB]   (default 1) ; exits 1 when our reader misses its target.

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <string>
#include <vector>

#include "platform/plist.h"

#ifdef ORVANE_BENCH_LIBPLIST
#include <plist/plist.h>
#endif

namespace {

namespace plist = orvane::platform::plist;
using Bytes = std::vector<std::uint8_t>;

// Speeds divide byte counts by this, so the reported MB/s figures are mebibytes per second.
constexpr double kMiB = 1024.0 * 1024.0;
// A scan reads a few small Info.plist files and a state is read once per load: 50 MB/s
// keeps a 1 MiB list under 20 ms.
constexpr double kMinReadMBs = 50.0;

// The process CPU clock adds up the CPU time of all threads and does not advance while the process
// waits.
double cpu_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// Best MB/s over `runs` of `f` on `size` bytes.
double speed(std::size_t size, int runs, const std::function<void()>& f) {
  double best = 1e30;
  for (int i = 0; i < runs; ++i) {
    const double start = cpu_seconds();
    f();
    best = std::min(best, cpu_seconds() - start);
  }
  // The floor of 1e-9 s avoids dividing by zero when a run is shorter than the clock can resolve.
  // For example, 1 MiB with a best time of 0.004 s gives 250.
  return static_cast<double>(size) / kMiB / std::max(best, 1e-9);
}

// Only '<' and '&' are escaped, which is enough for text between tags: "Unit & 3" becomes "Unit
// &amp; 3".
std::string escape(const std::string& s) {
  std::string out;
  for (const char c : s) {
    if (c == '<')
      out += "&lt;";
    else if (c == '&')
      out += "&amp;";
    else
      out += c;
  }
  return out;
}

// The sample tree and its XML text, grown until the XML reaches `target` bytes.
std::pair<plist::Value, std::string> sample(std::size_t target) {
  plist::Array units;
  std::string items;
  // Each pass appends one unit to both the tree and the XML text, and the loop stops once the
  // units' text reaches `target`. The full XML therefore exceeds the target by the header, the
  // footer and up to one unit.
  for (int i = 0; items.size() < target; ++i) {
    // Maker numbers repeat every 37 units, while the trailing index keeps every name distinct;
    // every name contains '&' to exercise escaping.
    const std::string name = "Maker " + std::to_string(i % 37) + ": Unit & " + std::to_string(i);
    // All 48 bytes hold the low byte of i. Since 48 is a multiple of 3, the base64 below needs no
    // padding, and its reads at k+1 and k+2 stay inside the blob.
    const Bytes blob(48, static_cast<std::uint8_t>(i));
    units.push_back(plist::Dictionary{
        {"name", name},
        {"type", "aufx"},
        {"subtype", std::int64_t{1735551332} + i},
        {"version", std::int64_t{65536 + i}},
        {"gain", 0.5 + i * 0.001},
        {"sandboxSafe", i % 2 == 0},
        {"state", plist::Data{blob}},
    });
    static const char kBase64[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string b64;
    for (std::size_t k = 0; k < blob.size(); k += 3) {
      // Three bytes are packed big-endian into 24 bits, then split into four 6-bit digits by
      // shifts of 18, 12, 6 and 0; 48 bytes give 64 characters.
      const unsigned v = (blob[k] << 16) | (blob[k + 1] << 8) | blob[k + 2];
      for (int s = 18; s >= 0; s -= 6) b64 += kBase64[(v >> s) & 63];
    }
    char gain[32];
    // %.17g prints enough digits for the text to read back as the same double that is stored in
    // the tree, which the equality check in main relies on.
    std::snprintf(gain, sizeof gain, "%.17g", 0.5 + i * 0.001);
    items += "\t\t<dict>\n\t\t\t<key>gain</key>\n\t\t\t<real>" + std::string(gain) +
             "</real>\n\t\t\t<key>name</key>\n\t\t\t<string>" + escape(name) +
             "</string>\n\t\t\t<key>sandboxSafe</key>\n\t\t\t<" + (i % 2 == 0 ? "true" : "false") +
             "/>\n\t\t\t<key>state</key>\n\t\t\t<data>" + b64 +
             "</data>\n\t\t\t<key>subtype</key>\n\t\t\t<integer>" + std::to_string(1735551332 + i) +
             "</integer>\n\t\t\t<key>type</key>\n\t\t\t<string>aufx</string>\n\t\t\t"
             "<key>version</key>\n\t\t\t<integer>" +
             std::to_string(65536 + i) + "</integer>\n\t\t</dict>\n";
  }
  std::string xml =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>\n"
      "\t<key>AudioComponents</key>\n\t<array>\n" +
      items + "\t</array>\n</dict>\n</plist>\n";
  return {plist::Dictionary{{"AudioComponents", std::move(units)}}, std::move(xml)};
}

// Hostile inputs, each a class the reader must turn into an error.
std::vector<std::pair<const char*, Bytes>> hostile_inputs() {
  // Builds a binary list from raw object bytes. It writes the bplist00 header and the objects in
  // order, then a table giving each object's start as three big-endian bytes. A trailer follows:
  // six zero bytes, the width 3, `ref_size`, and three 8-byte big-endian values (the object count,
  // 0, and the table's position).
  auto binary = [](const std::vector<Bytes>& objects, std::uint8_t ref_size = 1) {
    Bytes out{'b', 'p', 'l', 'i', 's', 't', '0', '0'};
    std::vector<std::uint64_t> offsets;
    for (const Bytes& o : objects) {
      offsets.push_back(out.size());
      out.insert(out.end(), o.begin(), o.end());
    }
    const std::uint64_t table = out.size();
    for (const auto off : offsets) {
      out.push_back(static_cast<std::uint8_t>(off >> 16));
      out.push_back(static_cast<std::uint8_t>(off >> 8));
      out.push_back(static_cast<std::uint8_t>(off));
    }
    out.insert(out.end(), 6, 0);
    out.push_back(3);
    out.push_back(ref_size);
    for (const std::uint64_t v : {std::uint64_t{objects.size()}, std::uint64_t{0}, table})
      for (int i = 7; i >= 0; --i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
    return out;
  };
  // This gives 60 entries plus a final one-byte object, 61 in all; the uint8_t counter stays below
  // 60, so i+1 always fits in one byte.
  std::vector<Bytes> doubling;
  for (std::uint8_t i = 0; i < 60; ++i)
    doubling.push_back(
        Bytes{0xA2, static_cast<std::uint8_t>(i + 1), static_cast<std::uint8_t>(i + 1)});
  doubling.push_back(Bytes{0x09});
  std::vector<Bytes> chain;
  // Each of the 100000 entries carries i+1 split into three bytes, which matches the ref_size of 3
  // passed below; 100000 is far below the three-byte limit of 16777215.
  for (int i = 0; i < 100000; ++i)
    chain.push_back(Bytes{0xA1, static_cast<std::uint8_t>((i + 1) >> 16),
                          static_cast<std::uint8_t>((i + 1) >> 8),
                          static_cast<std::uint8_t>(i + 1)});
  chain.push_back(Bytes{0x08});
  std::string deep_xml = "<plist>";
  // These are 100000 opening tags with no closing tag and no end of document.
  for (int i = 0; i < 100000; ++i) deep_xml += "<array>";
  auto text = [](const std::string& s) { return Bytes(s.begin(), s.end()); };
  return {
      {"binary: array holding itself", binary({Bytes{0xA1, 0x00}})},
      {"binary: shared objects doubling 60 times", binary(doubling)},
      {"binary: 100000 nested arrays", binary(chain, 3)},
      {"binary: array count 2^63-1",
       binary({Bytes{0xAF, 0x13, 0x7F, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}})},
      {"binary: string length past the end",
       binary({Bytes{0x5F, 0x12, 0xFF, 0xFF, 0xFF, 0xF0, 'a'}})},
      {"binary: reference past the table", binary({Bytes{0xA1, 0x07}})},
      {"binary: truncated", Bytes{'b', 'p', 'l', 'i', 's', 't', '0', '0', 0xA1}},
      {"xml: 100000 nested arrays", text(deep_xml)},
      {"xml: key without value", text("<plist><dict><key>a</key></dict></plist>")},
      {"xml: unterminated dict", text("<plist><dict><key>a</key><string>b</string>")},
      {"xml: integer out of range", text("<plist><integer>99999999999999999999</integer></plist>")},
      {"xml: bad base64", text("<plist><data>A!</data></plist>")},
      {"xml: invalid UTF-8", text("<plist><string>\xC3</string></plist>")},
      {"xml: mismatched end tag", text("<plist><array><string>a</array></plist>")},
  };
}

// Runs `parse` in a child limited to 5 s and 2 GiB; says how it ended.
std::string outcome(const std::function<bool()>& parse) {
  // A crash, hang or runaway allocation in the parser stays inside the child; the parent reads
  // only the way it ended.
  const pid_t child = fork();
  if (child == 0) {
    // 2 << 30 is 2 GiB of address space, so allocations past it fail instead of exhausting the
    // machine. SIGALRM keeps its default action and ends the child after 5 s.
    rlimit memory{std::uint64_t{2} << 30, std::uint64_t{2} << 30};
    setrlimit(RLIMIT_AS, &memory);
    alarm(5);
    // _exit skips flushing the stdio buffers copied from the parent, which can hold a partly
    // printed result line when the libplist child is forked, so that text is not printed twice.
    // The codes 10 and 11 tell acceptance apart from rejection.
    _exit(parse() ? 10 : 11);
  }
  int status = 0;
  waitpid(child, &status, 0);
  // Rejection is the expected end for every hostile input, so acceptance is shown in capitals,
  // like the failures.
  if (WIFEXITED(status) && WEXITSTATUS(status) == 11) return "error";
  if (WIFEXITED(status) && WEXITSTATUS(status) == 10) return "ACCEPTED";
  if (WIFSIGNALED(status) && WTERMSIG(status) == SIGALRM) return "HANG (>5 s)";
  if (WIFSIGNALED(status)) return "CRASH (signal " + std::to_string(WTERMSIG(status)) + ")";
  return "exit " + std::to_string(WEXITSTATUS(status));
}

}  // namespace

int main(int argc, char** argv) {
  const double mib = argc > 1 ? std::atof(argv[1]) : 1.0;
  // The tree and its XML come from one generator, and the binary form is written from that tree.
  const auto [tree, xml] = sample(static_cast<std::size_t>(mib * kMiB));
  const Bytes binary = *plist::write_binary(tree);
  // Both forms must read back to the sample tree before any timing, so every speed is measured on
  // identical content.
  if (plist::read(xml)->root != tree || plist::read(binary)->root != tree) {
    std::fprintf(stderr, "the sample does not read back equal\n");
    return 1;
  }
  constexpr int kRuns = 7;
  std::printf("sample: XML %.2f MiB, binary %.2f MiB, %zu units\n", xml.size() / kMiB,
              binary.size() / kMiB, tree.find("AudioComponents")->array()->size());
  const double read_xml = speed(xml.size(), kRuns, [&] { (void)plist::read(xml); });
  const double read_binary = speed(binary.size(), kRuns, [&] { (void)plist::read(binary); });
  const double write = speed(binary.size(), kRuns, [&] { (void)plist::write_binary(tree); });
  std::printf("ours:     read XML %7.1f MB/s   read binary %7.1f MB/s   write binary %7.1f MB/s\n",
              read_xml, read_binary, write);
#ifdef ORVANE_BENCH_LIBPLIST
  const double lp_xml = speed(xml.size(), kRuns, [&] {
    plist_t root = nullptr;
    plist_from_xml(xml.data(), static_cast<std::uint32_t>(xml.size()), &root);
    plist_free(root);
  });
  const double lp_binary = speed(binary.size(), kRuns, [&] {
    plist_t root = nullptr;
    plist_from_bin(reinterpret_cast<const char*>(binary.data()),
                   static_cast<std::uint32_t>(binary.size()), &root);
    plist_free(root);
  });
  // The tree is parsed once, outside the timed lambda, so the write figure covers plist_to_bin
  // alone.
  plist_t lp_tree = nullptr;
  plist_from_bin(reinterpret_cast<const char*>(binary.data()),
                 static_cast<std::uint32_t>(binary.size()), &lp_tree);
  const double lp_write = speed(binary.size(), kRuns, [&] {
    char* out = nullptr;
    std::uint32_t length = 0;
    plist_to_bin(lp_tree, &out, &length);
    std::free(out);
  });
  plist_free(lp_tree);
  std::printf("libplist: read XML %7.1f MB/s   read binary %7.1f MB/s   write binary %7.1f MB/s\n",
              lp_xml, lp_binary, lp_write);
#endif
  std::printf("\nhostile input (child process, 5 s, 2 GiB):\n");
  for (const auto& [name, bytes] : hostile_inputs()) {
    // Each input runs in its own child for each reader, so one reader's crash affects neither the
    // other reader's result nor the next input.
    const std::string ours = outcome([&] { return plist::read(bytes).has_value(); });
    std::printf("  %-42s ours: %-10s", name, ours.c_str());
#ifdef ORVANE_BENCH_LIBPLIST
    const std::string theirs = outcome([&] {
      plist_t root = nullptr;
      plist_from_memory(reinterpret_cast<const char*>(bytes.data()),
                        static_cast<std::uint32_t>(bytes.size()), &root);
      const bool accepted = root != nullptr;
      plist_free(root);
      return accepted;
    });
    std::printf(" libplist: %s", theirs.c_str());
#endif
    std::printf("\n");
  }
  // Only our two read speeds decide the exit status; the write speed and the libplist figures are
  // only reported.
  const bool ok = std::min(read_xml, read_binary) >= kMinReadMBs;
  std::printf("\ntarget: reading at least %.0f MB/s in both forms: %s\n", kMinReadMBs,
              ok ? "met" : "MISSED");
  return ok ? 0 : 1;
}
