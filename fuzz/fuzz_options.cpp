// Options from arguments and from the built-in text. The input is cut at NUL bytes into
// arguments for opt_parse_args; the same bytes with every NUL turned into a space are the
// text for opt_parse_text. Both results are checked against a model of the option rules,
// and against each other when the two cuts give the same tokens.
#include <cstring>
#include <memory>
#include <vector>

#include "app/options.h"
#include "common/number.h"
#include "fuzz_support.h"

namespace {

// Password: for byte j, what "%2x" reads at character 2j (optional sign, at most two
// characters in all after white space); a pair that reads nothing gives 0.
void ref_password(const char* text, uint8_t password[7]) {
  const size_t length = std::strlen(text);
  for (size_t j = 0; j < 7; ++j) {
    if (length <= 2 * j) {
      std::memset(password + j, 0, 7 - j);
      return;
    }
    const char* p = text + 2 * j;
    while (ref_is_space(*p)) ++p;
    if (*p == '\0') {
      std::memset(password + j, 0, 7 - j);
      return;
    }
    int width = 2;
    bool negative = false;
    if (*p == '+' || *p == '-') {
      negative = *p == '-';
      ++p;
      --width;
    }
    unsigned value = 0;
    int digits = 0;
    for (; digits < width && ref_hex_value(*p) >= 0; ++digits, ++p)
      value = value * 16 + static_cast<unsigned>(ref_hex_value(*p));
    if (digits == 0) value = 0;
    password[j] = static_cast<uint8_t>(negative ? 0u - value : value);
  }
}

// One argument by the rules; false for a bad option.
bool ref_apply(Options& o, char* arg) {
  if (arg[0] != '-') {
    o.boot_path = arg;
    return true;
  }
  char letter = arg[1];
  // A leading '/' after '-' names a serial device by path, like a port number.
  if (ref_is_digit(letter) || letter == '/') {
    o.port_spec = arg + 1;
    return true;
  }
  if (letter == 'n') {
    o.node_address = ref_text_to_u32(arg + 2);
  } else if (letter == 'f') {
    o.family = ref_text_to_u32(arg + 2);
  } else if (letter == 'p') {
    ref_password(arg + 2, o.password);
  } else if (letter == 'v') {
    o.verbose = true;
  } else {
    return false;
  }
  return true;
}

bool ref_apply_all(Options& o, const std::vector<char*>& args) {
  for (char* a : args)
    if (!ref_apply(o, a)) return false;
  return true;
}

bool same_options(const Options& a, const Options& b) {
  return a.port_spec == b.port_spec && a.node_address == b.node_address &&
         std::memcmp(a.password, b.password, sizeof a.password) == 0 && a.family == b.family &&
         a.verbose == b.verbose && a.boot_path == b.boot_path;
}

// A text field of `o` that is not its default must point at the start of the token that set
// it (within the buffer of the parse) and read as that token's text from there on.
void check_points_into(const char* field, const char* default_value, const char* begin,
                       const char* end) {
  if (field == default_value) return;
  FUZZ_CHECK(field >= begin && field <= end);
}

// Where a pointer into one buffer lands in another of the same layout.
const char* moved(const char* p, const char* from, const char* to, const char* default_value) {
  return p == default_value ? p : to + (p - from);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  options_reset();
  const Options defaults = options;

  // Arguments: each its own exactly sized heap block, so a read past one is caught.
  std::vector<std::unique_ptr<char[]>> arg_blocks;
  std::vector<char*> argv{const_cast<char*>("boot")};
  size_t start = 0;
  for (size_t i = 0; i <= size; ++i) {
    if (i == size || data[i] == 0) {
      if (i == size && size == 0) break;
      size_t length = i - start;
      arg_blocks.emplace_back(new char[length + 1]);
      std::memcpy(arg_blocks.back().get(), data + start, length);
      arg_blocks.back()[length] = '\0';
      argv.push_back(arg_blocks.back().get());
      start = i + 1;
    }
  }
  std::vector<char*> args(argv.begin() + 1, argv.end());

  // Numbers: the product's conversion against the model, on whole arguments and on what
  // follows an option letter.
  for (const char* a : args) {
    FUZZ_CHECK(text_to_u32(a) == ref_text_to_u32(a));
    if (a[0] != '\0' && a[1] != '\0') FUZZ_CHECK(text_to_u32(a + 2) == ref_text_to_u32(a + 2));
  }

  Options expected_args = defaults;
  bool ref_args_ok = ref_apply_all(expected_args, args);
  bool args_ok = opt_parse_args(static_cast<int>(argv.size()), argv.data());
  const Options from_args = options;
  FUZZ_CHECK(args_ok == ref_args_ok);
  FUZZ_CHECK(same_options(from_args, expected_args));
  for (size_t i = 0; i < args.size(); ++i) {
    char* a = args[i];
    size_t n = std::strlen(a);
    if (from_args.port_spec >= a && from_args.port_spec <= a + n)
      FUZZ_CHECK(from_args.port_spec == a + 1);
    if (from_args.boot_path >= a && from_args.boot_path <= a + n)
      FUZZ_CHECK(from_args.boot_path == a);
  }

  // The text: NULs become spaces; one exactly sized block, cut in place by the parser.
  std::unique_ptr<char[]> text(new char[size + 1]);
  for (size_t i = 0; i < size; ++i) text[i] = data[i] == 0 ? ' ' : static_cast<char>(data[i]);
  text[size] = '\0';
  // The model cuts its own copy at runs of spaces; its tokens point into the parser's text.
  std::unique_ptr<char[]> model_text(new char[size + 1]);
  std::memcpy(model_text.get(), text.get(), size + 1);
  std::vector<char*> tokens;
  for (size_t i = 0; i < size;) {
    if (model_text[i] == ' ') {
      ++i;
      continue;
    }
    size_t j = i;
    while (j < size && model_text[j] != ' ') ++j;
    model_text[j] = '\0';
    tokens.push_back(model_text.get() + i);
    i = j + 1;
  }
  Options expected_text = defaults;
  bool ref_text_ok = ref_apply_all(expected_text, tokens);
  expected_text.port_spec =
      moved(expected_text.port_spec, model_text.get(), text.get(), defaults.port_spec);
  expected_text.boot_path =
      moved(expected_text.boot_path, model_text.get(), text.get(), defaults.boot_path);

  options_reset();
  bool text_ok = opt_parse_text(text.get());
  const Options from_text = options;
  FUZZ_CHECK(text_ok == ref_text_ok);
  FUZZ_CHECK(same_options(from_text, expected_text));
  check_points_into(from_text.port_spec, defaults.port_spec, text.get(), text.get() + size);
  check_points_into(from_text.boot_path, defaults.boot_path, text.get(), text.get() + size);
  // The parser ends each token it applied, so a field reads as its token's text alone.
  if (from_text.port_spec != defaults.port_spec)
    FUZZ_CHECK(std::strcmp(from_text.port_spec,
                           model_text.get() + (from_text.port_spec - text.get())) == 0);
  if (from_text.boot_path != defaults.boot_path)
    FUZZ_CHECK(std::strcmp(from_text.boot_path,
                           model_text.get() + (from_text.boot_path - text.get())) == 0);

  // Tokens without spaces, none empty: both parsers see the same tokens and must agree,
  // the text fields at the same places of their own buffers.
  bool same_cut = true;
  for (const char* a : args)
    if (a[0] == '\0' || std::strchr(a, ' ') != nullptr) same_cut = false;
  if (same_cut) {
    FUZZ_CHECK(args_ok == text_ok);
    Options mapped = from_args;
    for (size_t i = 0, offset = 0; i < args.size(); offset += std::strlen(args[i]) + 1, ++i) {
      size_t n = std::strlen(args[i]);
      if (from_args.port_spec >= args[i] && from_args.port_spec <= args[i] + n)
        mapped.port_spec = text.get() + offset + (from_args.port_spec - args[i]);
      if (from_args.boot_path >= args[i] && from_args.boot_path <= args[i] + n)
        mapped.boot_path = text.get() + offset;
    }
    FUZZ_CHECK(same_options(mapped, from_text));
  }
  options_reset();
  return 0;
}
