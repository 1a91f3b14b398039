// Conversion of command texts from UTF-8 to the locale's character set.
#include <cerrno>
#include <clocale>
#include <cstring>
#include <iconv.h>
#include <langinfo.h>

#include "platform.h"

namespace {

constexpr char module_path[] = "src/unix/i18n.cpp";

const iconv_t no_converter = reinterpret_cast<iconv_t>(-1);
iconv_t cd = no_converter;  // none or failed until a set-up succeeds
bool set_up_tried = false;  // the lazy set-up has run once

bool is_ascii(const char *text, int n)
{
    for (int i = 0; i < n; i++) {
        if (static_cast<unsigned char>(text[i]) >= 0x80)
            return false;
    }
    return true;
}

// A well-formed UTF-8 text: no stray continuation byte, no cut, overlong or
// surrogate sequence, nothing above U+10FFFF.
bool is_utf8(const char *text, int n)
{
    const unsigned char *s = reinterpret_cast<const unsigned char *>(text);
    int i = 0;
    while (i < n) {
        unsigned c = s[i];
        int follow;
        unsigned min;
        unsigned cp;
        if (c < 0x80) {
            i++;
            continue;
        }
        if (c >= 0xc2 && c <= 0xdf) {
            follow = 1;
            min = 0x80;
            cp = c & 0x1f;
        } else if (c >= 0xe0 && c <= 0xef) {
            follow = 2;
            min = 0x800;
            cp = c & 0x0f;
        } else if (c >= 0xf0 && c <= 0xf4) {
            follow = 3;
            min = 0x10000;
            cp = c & 0x07;
        } else {
            return false;
        }
        if (n - i - 1 < follow)
            return false;
        for (int k = 1; k <= follow; k++) {
            unsigned b = s[i + k];
            if ((b & 0xc0) != 0x80)
                return false;
            cp = (cp << 6) | (b & 0x3f);
        }
        if (cp < min || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff))
            return false;
        i += follow + 1;
    }
    return true;
}

// Copies the input as it stands. 0, or -1 when it does not fit with its
// terminator.
int copy_unconverted(const char *input, int input_len, char *output, int output_len)
{
    if (input_len < 0 || input_len > output_len - 1)
        return -1;
    memcpy(output, input, static_cast<size_t>(input_len));
    output[input_len] = '\0';
    return 0;
}

}  // namespace

int i18n_init(const char * /*nls_path*/, const char * /*local_cs*/)
{
    set_up_tried = true;
    MON_LOG("i18n: current locale is '%s'", nl_langinfo(CODESET));
    // Only the character type: the trace's dates and messages stay in the
    // C locale whether or not a text was converted.
    if (setlocale(LC_CTYPE, "") == nullptr) {
        MON_LOG("i18n: failed to setlocale, errno is %d", errno);
        return -1;
    }
    const char *codeset = nl_langinfo(CODESET);
    MON_LOG("i18n: current locale is now '%s'", codeset);
    iconv_t c = iconv_open(codeset, "UTF-8");
    if (c == no_converter) {
        int e = errno;
        if (cd != no_converter)
            iconv_close(cd);
        cd = no_converter;
        MON_LOG("i18n: failed to create iconv, errno is %d", e);
        return -1;
    }
    if (cd != no_converter)
        iconv_close(cd);
    cd = c;
    MON_LOG("i18n: successfully created iconv for codeset %s", codeset);
    return 0;
}

int platform_i18n_init(const char * /*nls_path*/)
{
    if (cd != no_converter)
        iconv_close(cd);
    cd = no_converter;
    set_up_tried = false;
    return 0;
}

int i18n_utf8_to_local(char *input_buf, int input_len, char *output_buf, int output_len)
{
    if (input_len == -1)
        input_len = static_cast<int>(strlen(input_buf));
    if (output_len < 1 || input_len < 0)
        return -1;
    MON_LOG("i18n: translating %.*s", input_len, input_buf);
    // Every character set a locale can name holds ASCII as it is.
    if (is_ascii(input_buf, input_len)) {
        if (copy_unconverted(input_buf, input_len, output_buf, output_len) != 0) {
            MON_LOG("i18n: failed to convert string");
            return -1;
        }
        MON_LOG("i18n: after translation 0 bytes remaining");
        return 0;
    }
    if (!is_utf8(input_buf, input_len)) {
        MON_LOG("i18n: failed to convert string");
        return -1;
    }
    if (cd == no_converter) {
        if (set_up_tried)
            MON_LOG("i18n: iconv failed to initialize, retrying ...");
        if (i18n_init(nullptr, nullptr) != 0) {
            MON_LOG("i18n: iconv failed to initialize again, reverting to simple copy");
            if (copy_unconverted(input_buf, input_len, output_buf, output_len) != 0) {
                MON_LOG("i18n: failed to convert string");
                return -1;
            }
            return 0;
        }
    }

    char *in = input_buf;
    size_t in_left = static_cast<size_t>(input_len);
    char *out = output_buf;
    size_t out_left = static_cast<size_t>(output_len);
    int stop = 0;
    if (iconv(cd, nullptr, nullptr, nullptr, nullptr) != static_cast<size_t>(-1)) {
        while (in_left > 0) {
            if (iconv(cd, &in, &in_left, &out, &out_left) == static_cast<size_t>(-1)) {
                stop = errno;
                break;
            }
        }
        // Return to the initial shift state at the end of the text.
        if (in_left == 0)
            iconv(cd, nullptr, nullptr, &out, &out_left);
    }
    MON_LOG("i18n: after translation %d bytes remaining", static_cast<int>(in_left));
    if (in_left > 0 && (stop == EILSEQ || stop == EINVAL)) {
        // The text is valid UTF-8 that the locale's character set cannot
        // hold: the system takes names, arguments and environment as bytes.
        MON_LOG("i18n: the locale's character set cannot hold the text, passing it as given");
        if (copy_unconverted(input_buf, input_len, output_buf, output_len) != 0) {
            MON_LOG("i18n: failed to convert string");
            return -1;
        }
        return 0;
    }
    if (in_left > 0) {
        MON_LOG("i18n: failed to convert string");
        return -1;
    }
    // The terminator needs one byte that the conversion may have used up.
    if (out_left < 1)
        return -1;
    *out = '\0';
    return 0;
}
