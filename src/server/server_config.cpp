// Configuration file of corvane-server, its named roots and the session identities.
#include "server/server_config.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <fnmatch.h>
#include <ini.h>
#include <new>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <set>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// The reader's view of the text: inih asks for one line at a time.
struct LineSource {
    const char *text = nullptr;
    size_t size = 0;
    size_t offset = 0;
    int line = 0;        // lines handed out so far
    int long_line = 0;   // first line longer than inih reads at once
    int first_error = 0; // first line a handler refused
    std::string reason;  // why
    // The result being filled in; it belongs to the caller of server_config_parse.
    ServerConfigFile *out = nullptr;
    // Points into out->roots, so it must be null before another root is appended: push_back may
    // move the elements. finish_root clears it.
    ServerRoot *root = nullptr;
    bool new_section = false; // a header was read and no key after it yet
    int header_line = 0;      // that header's line
    std::string header;       // that header's name
    int empty_section = 0;    // first header other than [server] with no key after it
    std::string empty_name;   // its name
    // Set where read_line runs out of memory: it can only answer inih with null, which looks like
    // the end of the text, and no exception may pass through inih's C code.
    bool out_of_memory = false;
    std::set<std::string> seen; // the keys of the current section
};

// A header followed by no key: only [server] may be empty (all its settings left out).
void note_empty_section(LineSource *source) {
    // Only the first such header is kept. The test runs when the next header is read and once more
    // at the end of the text, for the last section.
    if (source->new_section && !source->empty_section && source->header != "server") {
        source->empty_section = source->header_line;
        source->empty_name = source->header;
    }
}

// inih's reader: the next line of the text into str (at most num - 1 bytes).
char *read_line(char *str, int num, void *stream) {
    auto *source = static_cast<LineSource *>(stream);
    if (source->offset >= source->size || num < 2)
        return nullptr;
    const char *start = source->text + source->offset;
    size_t left = source->size - source->offset;
    // The newline counts as part of the line; the last line may lack one and then runs to the end
    // of the text.
    const void *newline = std::memchr(start, '\n', left);
    size_t length =
        newline ? static_cast<size_t>(static_cast<const char *>(newline) - start) + 1 : left;
    // The offset moves past the whole line even when only its front fits. With num 200 and a line
    // of 250 bytes, 199 are handed out and 250 skipped, so the remainder is not taken for a line
    // of its own and line numbers stay those of the text.
    source->offset += length;
    source->line++;
    size_t room = static_cast<size_t>(num) - 1;
    if (length > room) {
        if (!source->long_line)
            source->long_line = source->line;
        length = room;
    }
    std::memcpy(str, start, length);
    str[length] = '\0';
    const char *first = str;
    while (*first == ' ' || *first == '\t')
        ++first;
    if (*first == '[') {
        // Must come before the fields below are overwritten, since it judges the previous header
        // by them.
        note_empty_section(source);
        source->new_section = true;
        source->header_line = source->line;
        const char *end = std::strchr(first, ']');
        try {
            source->header.assign(first + 1, end ? static_cast<size_t>(end - first - 1) : 0);
        } catch (const std::bad_alloc &) {
            source->out_of_memory = true;
            return nullptr;
        }
    }
    return str;
}

// Records a refusal at the line last read and returns false, so that handlers can return its
// result directly. A later refusal does not replace the first, which is the one reported.
bool fail(LineSource *source, std::string reason) {
    if (!source->first_error) {
        source->first_error = source->line;
        source->reason = std::move(reason);
    }
    return false;
}

// Words of a list value, separated by blanks or commas.
std::vector<std::string> words(const char *value) {
    std::vector<std::string> list;
    std::string word;
    // The terminating NUL is handled as a separator too, so the last word is stored. In "a, b" the
    // comma stores "a", the blank finds no word and adds nothing, and the end stores "b". A value
    // of separators alone gives an empty list, which callers report as having no value.
    for (const char *p = value;; ++p) {
        if (*p == '\0' || *p == ' ' || *p == '\t' || *p == ',') {
            if (!word.empty())
                list.push_back(word);
            word.clear();
            if (*p == '\0')
                break;
        } else {
            word += *p;
        }
    }
    return list;
}

// yes/no, true/false, on/off, 1/0: 1 or 0; -1 for anything else.
int boolean(const char *value) {
    for (const char *yes : {"yes", "true", "on", "1"})
        if (strcasecmp(value, yes) == 0)
            return 1;
    for (const char *no : {"no", "false", "off", "0"})
        if (strcasecmp(value, no) == 0)
            return 0;
    return -1;
}

// A size: digits, then optionally K, M, G or T (powers of 1024, "KiB" and "KB" forms too).
bool parse_size(const char *value, uint64_t *size) {
    uint64_t number = 0;
    const char *p = value;
    // At least one digit is required, so an empty value, a sign or a lone unit is refused.
    if (*p < '0' || *p > '9')
        return false;
    for (; *p >= '0' && *p <= '9'; ++p) {
        // Tested before multiplying: up to this bound, number * 10 + 9 still fits in 64 bits, so
        // the sum below cannot wrap.
        if (number > (UINT64_MAX - 9) / 10)
            return false;
        number = number * 10 + static_cast<uint64_t>(*p - '0');
    }
    int shift = 0;
    if (*p) {
        const char *units = "KMGT";
        // Lower-case units are raised by the ASCII distance of 32. For "512m", 'm' becomes 'M',
        // the second unit, so shift is 20 and the result 512 * 1048576 = 536870912.
        const char *unit = std::strchr(units, *p >= 'a' ? *p - 32 : *p);
        if (!unit)
            return false;
        shift = 10 * static_cast<int>(unit - units + 1);
        ++p;
        // The suffix is accepted only after a unit and only in this spelling: "4KiB" and "4KB"
        // both give 4096, while "4B" and "4kib" are refused.
        if (std::strcmp(p, "iB") == 0 || std::strcmp(p, "B") == 0)
            p += std::strlen(p);
        if (*p)
            return false;
        // Refuses a number whose high bits the shift would lose. For T the bound is 2^24 - 1, so
        // 16777215T passes and 16777216T, which is 2^64, does not. Without a unit the shift is 0
        // and this always passes.
        if (number > (UINT64_MAX >> shift))
            return false;
    }
    *size = number << shift;
    return true;
}

// The root name of a section header "root NAME" or "root.NAME"; empty when it is not one.
std::string root_section_name(const char *section) {
    // The separator is part of the test, so "rootfs" is no root section. "root" alone and "root."
    // give an empty name as well and end up as unknown sections.
    if (std::strncmp(section, "root", 4) != 0 || (section[4] != ' ' && section[4] != '.'))
        return "";
    const char *name = section + 5;
    while (*name == ' ')
        ++name;
    return name;
}

// A root name is one path component of letters, digits, '.', '_' and '-'.
bool valid_root_name(const std::string &name) {
    // "." and ".." consist of permitted characters, so they have to be excluded by name.
    if (name.empty() || name == "." || name == ".." || name.size() > 255)
        return false;
    // A slash must stay excluded: server_root_choose_access compares the name with what stands
    // before the first slash of a destination, so a name containing one could never match.
    for (char c : name)
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '.' || c == '_' || c == '-'))
            return false;
    return true;
}

// A string setting given once.
bool set_once(LineSource *source, std::string *field, const char *name, const char *value) {
    // An empty field means "not given yet", which is why an empty value is refused below. This
    // also finds a repeat in a second [server] section, which the seen set misses because it is
    // emptied at each new section.
    if (!field->empty())
        return fail(source, std::string("'") + name + "' given twice");
    if (*value == '\0')
        return fail(source, std::string("'") + name + "' has no value");
    *field = value;
    return true;
}

// Stores a yes/no setting as 1 or 0. The field must start at -1, which stands for "not given"; a
// refused value leaves it at -1.
bool set_flag(LineSource *source, int *field, const char *name, const char *value) {
    if (*field != -1)
        return fail(source, std::string("'") + name + "' given twice");
    *field = boolean(value);
    if (*field == -1)
        return fail(source, std::string("'") + name + "' must be yes or no, not '" + value + "'");
    return true;
}

bool server_key(LineSource *source, const char *name, const char *value) {
    ServerFileSettings &s = source->out->server;
    struct StringKey {
        const char *name;
        std::string *field;
    };
    // These values are stored as text, numbers included; nothing here checks that a port or a
    // count is a number or in range.
    const StringKey keys[] = {
        {"port", &s.port},
        {"cert", &s.cert},
        {"key", &s.key},
        {"ca", &s.ca},
        {"root", &s.root},
        {"max-connections", &s.max_connections},
        {"max-handshakes", &s.max_handshakes},
        {"max-per-address", &s.max_per_address},
        {"max-per-identity", &s.max_per_identity},
        {"timeout", &s.timeout},
    };
    for (const StringKey &key : keys)
        if (std::strcmp(name, key.name) == 0)
            return set_once(source, key.field, name, value);
    if (std::strcmp(name, "tls") == 0)
        return set_flag(source, &s.tls, name, value);
    if (std::strcmp(name, "trust-all-clients") == 0)
        return set_flag(source, &s.trust_all_clients, name, value);
    if (std::strcmp(name, "allow-pull") == 0)
        return set_flag(source, &s.allow_pull, name, value);
    if (std::strcmp(name, "bind") == 0) {
        if (!s.bind.empty())
            return fail(source, "'bind' given twice (list the addresses on one line)");
        s.bind = words(value);
        if (s.bind.empty())
            return fail(source, "'bind' has no value");
        return true;
    }
    return fail(source, std::string("unknown key '") + name + "' in [server]");
}

bool root_key(LineSource *source, const char *name, const char *value) {
    ServerRoot &root = *source->root;
    std::string twice = std::string("'") + name + "' given twice";
    if (std::strcmp(name, "path") == 0) {
        if (!root.path.empty())
            return fail(source, twice);
        if (value[0] != '/')
            return fail(source,
                        std::string("'path' must be an absolute path, not '") + value + "'");
        root.path = value;
        return true;
    }
    if (std::strcmp(name, "access") == 0) {
        // Either flag being set shows that the key was given; finish_root takes both being unset
        // as a missing 'access'.
        if (root.may_read || root.may_write)
            return fail(source, twice);
        if (std::strcmp(value, "write") == 0)
            root.may_write = true;
        else if (std::strcmp(value, "read") == 0)
            root.may_read = true;
        else if (std::strcmp(value, "read-write") == 0)
            root.may_read = root.may_write = true;
        else
            return fail(source, std::string("'access' must be write, read or read-write, not '") +
                                    value + "'");
        return true;
    }
    if (std::strcmp(name, "identities") == 0) {
        if (!root.identities.empty())
            return fail(source, twice);
        root.identities = words(value);
        if (root.identities.empty())
            return fail(source, "'identities' has no value");
        return true;
    }
    if (std::strcmp(name, "allow-anonymous") == 0) {
        // No test for a repeat is needed here: on_entry refuses a key seen before in the section,
        // and a root cannot have a second section.
        int flag = boolean(value);
        if (flag == -1)
            return fail(source,
                        std::string("'allow-anonymous' must be yes or no, not '") + value + "'");
        root.allow_anonymous = flag == 1;
        return true;
    }
    if (std::strcmp(name, "max-file-size") == 0 || std::strcmp(name, "quota") == 0) {
        uint64_t *field = name[0] == 'q' ? &root.quota : &root.max_file_size;
        // Zero stands for "not given", and choose_named_root sets no file size limit for it. That
        // is why a size of 0 is refused below instead of being stored as a limit.
        if (*field)
            return fail(source, twice);
        if (!parse_size(value, field) || *field == 0)
            return fail(source, std::string("'") + name +
                                    "' must be a size of at least 1 byte (such as 4096, 512M "
                                    "or 2G), not '" +
                                    value + "'");
        return true;
    }
    return fail(source, std::string("unknown key '") + name + "' in [root " + root.name + "]");
}

// Checks the root section that just ended.
bool finish_root(LineSource *source) {
    ServerRoot *root = source->root;
    if (!root)
        return true;
    // Cleared first, so that a second call does nothing and no pointer into the list survives the
    // next push_back.
    source->root = nullptr;
    // Names the first missing key in this order. A section without path and access is reported for
    // its path only.
    const char *missing = root->path.empty()                    ? "path"
                          : !root->may_read && !root->may_write ? "access"
                          : root->identities.empty()            ? "identities"
                                                                : nullptr;
    std::string header = "[root " + root->name + "]";
    if (missing || root->allow_anonymous) {
        bool any = false;
        // Only the literal pattern "*" counts. server_root_choose_access relies on this check when
        // it admits a session without names by allow_anonymous alone.
        for (const std::string &pattern : root->identities)
            any = any || pattern == "*";
        std::string reason = missing ? header + " has no '" + missing + "'"
                                     : header + ": 'allow-anonymous = yes' needs 'identities = *'";
        if (missing || !any) {
            if (!source->first_error) {
                // Uses the header's line and not fail, which would record the line last read; by
                // now that is in the next section or at the end of the text.
                source->first_error = root->line;
                source->reason = reason;
            }
            return false;
        }
    }
    return true;
}

int on_entry(void *user, const char *section, const char *name, const char *value) {
    auto *source = static_cast<LineSource *>(user);
    try {
        if (source->new_section) {
            // The first key of a new section.
            source->new_section = false;
            source->seen.clear();
            (void)finish_root(source);
            std::string root_name = root_section_name(section);
            if (!root_name.empty()) {
                // After a refused header source->root stays null, so the keys beneath it are
                // refused as well; fail keeps this first reason.
                if (!valid_root_name(root_name))
                    return fail(source, "root name '" + root_name +
                                            "' is not one path component of letters, digits, "
                                            "'.', '_' and '-'");
                for (const ServerRoot &other : source->out->roots)
                    if (other.name == root_name)
                        return fail(source, "[root " + root_name + "] given twice");
                source->out->roots.push_back(ServerRoot{});
                // Stays valid until the next push_back, which is reached only after finish_root
                // has dropped it.
                source->root = &source->out->roots.back();
                source->root->name = root_name;
                source->root->line = source->header_line;
            }
        }
        // inih passes an indented line to the handler as a further value of the key before it. It
        // therefore arrives as a repeated name, which the message explains.
        if (!source->seen.insert(name).second)
            return fail(source, std::string("'") + name +
                                    "' given twice (an indented line continues the value "
                                    "before it)");
        if (std::strcmp(section, "server") == 0)
            return server_key(source, name, value);
        if (source->root)
            return root_key(source, name, value);
        // inih gives an empty section name for keys that stand before the first header.
        if (section[0] == '\0')
            return fail(source, std::string("'") + name +
                                    "' outside any section (put it under [server] or "
                                    "[root NAME])");
        return fail(source, std::string("unknown section [") + section + "]");
    } catch (const std::bad_alloc &) {
        return fail(source, "out of memory");
    }
}

} // namespace

// Parses size bytes of text into *out, which is reset first. On failure *error holds one reason,
// with its line where there is one, and *out may be partly filled and is not to be used.
bool server_config_parse(const char *text, size_t size, ServerConfigFile *out, std::string *error) {
    try {
        *out = ServerConfigFile{};
        // inih works on C strings, so a NUL would silently hide the rest of its line.
        if (std::memchr(text, '\0', size)) {
            *error = "holds a NUL byte: not a text file";
            return false;
        }
        LineSource source;
        source.text = text;
        source.size = size;
        source.out = out;
        // The result is 0, the line of the first error (syntax or refused key), or a negative
        // number when inih itself failed.
        int result = ini_parse_stream(read_line, &source, on_entry, &source);
        (void)finish_root(&source);
        // No header follows the last section, so read_line had no occasion to check it.
        note_empty_section(&source);
        int line = source.first_error;
        std::string reason = source.reason;
        if (result > 0 && (!line || result < line)) {
            line = result;
            reason = "not a [section] header, a 'key = value' line or a comment";
        }
        // An empty section is reported only when nothing else is wrong. For a root the first key
        // it lacks is 'path', hence that wording.
        if (source.empty_section && !line) {
            line = source.empty_section;
            std::string name = root_section_name(source.empty_name.c_str());
            reason = !name.empty() ? "[root " + name + "] has no 'path'"
                                   : "unknown section [" + source.empty_name + "]";
        }
        // A cut line can itself cause an error on that line, so its length is the better
        // explanation there and before any later error. Two bytes of inih's buffer go to the
        // newline and the terminating NUL.
        if (source.long_line && (!line || source.long_line <= line)) {
            line = source.long_line;
            reason = "line longer than " + std::to_string(INI_MAX_LINE - 2) + " characters";
        }
        // Comes before any line error, because reading may have stopped early and the lines found
        // so far prove little.
        if (result == -2 || source.out_of_memory) {
            *error = "out of memory";
            return false;
        }
        if (line) {
            *error = "line " + std::to_string(line) + ": " + reason;
            return false;
        }
        return true;
    } catch (const std::bad_alloc &) {
        *error = "out of memory";
        return false;
    }
}

bool server_config_load(const char *path, ServerConfigFile *out, std::string *error) {
    try {
        int fd = open(path, O_RDONLY | O_CLOEXEC);
        if (fd < 0) {
            *error = std::string(path) + ": " + std::strerror(errno);
            return false;
        }
        std::string text;
        char buffer[8192];
        ssize_t got;
        // Reading stops soon after the limit is passed, so an endless input such as a device
        // cannot fill memory; text exceeds the limit by at most one buffer and is then refused,
        // not cut.
        while ((got = read(fd, buffer, sizeof buffer)) > 0 && text.size() <= SERVER_CONFIG_MAX_SIZE)
            text.append(buffer, static_cast<size_t>(got));
        // Saved because close may change errno before the message is built.
        int read_errno = errno;
        close(fd);
        if (got < 0) {
            *error = std::string(path) + ": " + std::strerror(read_errno);
            return false;
        }
        if (text.size() > SERVER_CONFIG_MAX_SIZE) {
            *error = std::string(path) + ": larger than " + std::to_string(SERVER_CONFIG_MAX_SIZE) +
                     " bytes";
            return false;
        }
        std::string reason;
        if (server_config_parse(text.data(), text.size(), out, &reason))
            return true;
        *error = std::string(path) + ": " + reason;
        return false;
    } catch (const std::bad_alloc &) {
        *error = "out of memory";
        return false;
    }
}

bool server_root_admits(const ServerRoot &root, const std::string &name) {
    // One matching pattern is enough. With flags 0, '*' also matches dots and slashes: "*.lan"
    // admits "a.b.lan", and "*" admits every name.
    for (const std::string &pattern : root.identities)
        if (fnmatch(pattern.c_str(), name.c_str(), 0) == 0)
            return true;
    return false;
}

namespace {

// The text of an ASN.1 string, or false when it holds a NUL byte.
bool asn1_text(const ASN1_STRING *string, std::string *text) {
    const unsigned char *data = ASN1_STRING_get0_data(string);
    int length = ASN1_STRING_length(string);
    // Patterns are matched against C strings, so a name with a NUL inside would be compared only
    // up to it: "a", NUL, "b" would pass as "a".
    if (!data || length < 0 || std::memchr(data, '\0', static_cast<size_t>(length)))
        return false;
    text->assign(reinterpret_cast<const char *>(data), static_cast<size_t>(length));
    return true;
}

} // namespace

// Collects the names a verified client certificate carries. An empty name list is what marks a
// session as anonymous for server_root_choose_access and exempts it from the connection slots.
SessionIdentity server_tls_identity(SSL *ssl) {
    SessionIdentity identity;
    identity.label = "anonymous";
    try {
        X509 *cert = ssl ? SSL_get0_peer_certificate(ssl) : nullptr;
        // Both tests are needed: OpenSSL reports X509_V_OK also when the peer sent no certificate.
        // The certificate is borrowed from the connection and must not be freed.
        if (!cert || SSL_get_verify_result(ssl) != X509_V_OK)
            return identity;
        X509_NAME *subject = X509_get_subject_name(cert);
        std::string text;
        // Starting from -1, each call continues after the entry found last, so a subject with
        // several common names contributes all of them.
        for (int i = -1; (i = X509_NAME_get_index_by_NID(subject, NID_commonName, i)) >= 0;) {
            ASN1_STRING *data = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, i));
            if (asn1_text(data, &text))
                identity.names.push_back(text);
        }
        auto *names = static_cast<GENERAL_NAMES *>(
            X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr));
        for (int i = 0; names && i < sk_GENERAL_NAME_num(names); ++i) {
            const GENERAL_NAME *name = sk_GENERAL_NAME_value(names, i);
            // Only these three kinds keep their value in d.ia5 of the union; others, such as IP
            // addresses, are skipped.
            if ((name->type == GEN_DNS || name->type == GEN_EMAIL || name->type == GEN_URI) &&
                asn1_text(name->d.ia5, &text))
                identity.names.push_back(text);
        }
        GENERAL_NAMES_free(names);
        char line[512];
        // The subject is cut to fit the buffer. The label also selects the connection slots, so
        // certificates with the same subject line share one set.
        X509_NAME_oneline(subject, line, sizeof line);
        identity.label = std::string("certificate ") + line;
    } catch (const std::bad_alloc &) {
        // A partial list is dropped, so the session counts as anonymous and not as half an
        // identity.
        identity.names.clear();
    }
    return identity;
}

namespace {

int g_slots_fd = -1;
int g_slots_limit = 0;

// FNV-1a: spreads labels over the lock file's offsets.
uint64_t label_hash(const std::string &label) {
    uint64_t hash = 14695981039346656037ull;
    // Read as unsigned char, so bytes above 127 are not sign-extended into the hash. The
    // multiplication wraps modulo 2^64, as FNV intends.
    for (unsigned char c : label)
        hash = (hash ^ c) * 1099511628211ull;
    return hash;
}

} // namespace

// Prepares the file whose byte locks count connections. It has to run before the connection
// processes are forked, so that they inherit the same file. A limit of 0 or less leaves the count
// off, and every claim then succeeds.
bool server_identity_slots_init(int limit) {
    g_slots_limit = limit;
    if (limit <= 0)
        return true;
    // The file stays empty, since locks may lie beyond its end. The descriptor survives fork but
    // not exec.
    g_slots_fd = memfd_create("corvane-identity-slots", MFD_CLOEXEC);
    return g_slots_fd >= 0;
}

bool server_identity_claim(const std::string &label) {
    if (g_slots_fd < 0 || g_slots_limit <= 0)
        return true;
    // Each identity owns 2^17 offsets (more than any limit) at one of 2^40 places.
    off_t base = static_cast<off_t>((label_hash(label) & ((1ull << 40) - 1)) << 17);
    // 40 + 17 = 57 bits fit a signed 64-bit offset. If the masked hash is 5, base is 5 * 131072 =
    // 655360, and a limit of 3 tries bytes 655360 to 655362. Labels whose masked hashes are equal
    // share their slots.
    for (int slot = 0; slot < g_slots_limit; ++slot) {
        struct flock lock {};
        lock.l_type = F_WRLCK;
        lock.l_whence = SEEK_SET;
        lock.l_start = base + slot;
        lock.l_len = 1;
        // F_SETLK does not wait: it fails at once when another process holds the byte. The kernel
        // drops the lock when this process ends or closes a descriptor of the file, so a crash
        // frees the slot too. Locks belong to processes, so the count holds only with one process
        // per connection.
        if (fcntl(g_slots_fd, F_SETLK, &lock) == 0)
            return true;
    }
    return false;
}

namespace {

// Both are borrowed: the list and the name must outlive every session, and the list must not
// change while roots chosen from it are in use.
const std::vector<ServerRoot> *g_roots = nullptr;
const char *g_pinned = nullptr;

} // namespace

SessionIdentity server_session_identity(SSL *ssl) {
    // A pinned session has a label but no names, and any TLS certificate is ignored; admission
    // then rests on the root's name alone.
    if (g_pinned) {
        SessionIdentity identity;
        identity.label = std::string("ssh key of root ") + g_pinned;
        return identity;
    }
    return server_tls_identity(ssl);
}

void server_roots_set(const std::vector<ServerRoot> *roots, const char *pinned) {
    // An empty list is stored as null, so that server_roots_configured answers false for it.
    g_roots = roots && !roots->empty() ? roots : nullptr;
    g_pinned = pinned;
}

const char *server_root_pinned() { return g_pinned; }

bool server_roots_configured() { return g_roots != nullptr; }

const ServerRoot *server_root_choose(const char *dest, const SessionIdentity &identity,
                                     std::string *rest, std::string *reason) {
    return server_root_choose_access(dest, identity, true, rest, reason);
}

const ServerRoot *server_root_choose_access(const char *dest, const SessionIdentity &identity,
                                            bool write, std::string *rest, std::string *reason) {
    try {
        // Leading slashes do not matter: "/backup/a/b" gives the name "backup" and the rest "a/b";
        // "backup" alone leaves the rest empty.
        while (*dest == '/')
            ++dest;
        const char *slash = std::strchr(dest, '/');
        std::string name = slash ? std::string(dest, static_cast<size_t>(slash - dest)) : dest;
        *rest = slash ? slash + 1 : "";
        const ServerRoot *root = nullptr;
        // Parsing refuses duplicate names, so at most one root of a parsed list matches.
        for (size_t i = 0; g_roots && i < g_roots->size(); ++i)
            if ((*g_roots)[i].name == name)
                root = &(*g_roots)[i];
        if (!root) {
            *reason =
                name.empty() ? "the destination names no root" : "no root named '" + name + "'";
            return nullptr;
        }
        bool admitted = false;
        // The pinned name decides before anything else; the root's identities and allow_anonymous
        // are not consulted then.
        if (g_pinned)
            admitted = name == g_pinned; // the forced command of an SSH key names its root
        else if (identity.names.empty())
            admitted = root->allow_anonymous; // with "identities = *", checked on reading
        else
            for (const std::string &candidate : identity.names)
                admitted = admitted || server_root_admits(*root, candidate);
        // Admission is tested before access, so a client that is not admitted does not learn
        // whether the root can be read or written.
        if (!admitted) {
            *reason = identity.label + " may not use root '" + name + "'";
            return nullptr;
        }
        if (write && !root->may_write) {
            *reason = "root '" + name + "' is read-only";
            return nullptr;
        }
        if (!write && !root->may_read) {
            *reason = "root '" + name + "' is write-only";
            return nullptr;
        }
        // Points into the list given to server_roots_set; the caller must not free it.
        return root;
    } catch (const std::bad_alloc &) {
        *reason = "out of memory";
        return nullptr;
    }
}

const ServerRoot *server_root_claim(const char *path, SSL *ssl, bool write, std::string *rest,
                                    std::string *reason, std::string *label) {
    try {
        // The label is handed out before the choice is made, so that the caller can name the
        // client when logging a refusal.
        SessionIdentity identity = server_session_identity(ssl);
        *label = identity.label;
        const ServerRoot *root = server_root_choose_access(path, identity, write, rest, reason);
        // The slot is taken last, so a session refused for its root or access uses none. Anonymous
        // and pinned sessions have no names and are not counted.
        if (root && !identity.names.empty() && !server_identity_claim(identity.label)) {
            *reason = "too many connections of " + identity.label + " at once";
            return nullptr;
        }
        return root;
    } catch (const std::bad_alloc &) {
        *reason = "out of memory";
        return nullptr;
    }
}
