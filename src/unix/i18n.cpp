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

void copy_unconverted(const char *input, int input_len, char *output, int output_len)
{
    int n = input_len < output_len - 1 ? input_len : output_len - 1;
    if (n < 0)
        return;
    memcpy(output, input, static_cast<size_t>(n));
    output[n] = '\0';
}

}  // namespace

int i18n_init(const char * /*nls_path*/, const char * /*local_cs*/)
{
    MON_LOG("i18n: current locale is '%s'", nl_langinfo(CODESET));
    if (setlocale(LC_ALL, "") == nullptr) {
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

int platform_i18n_init(const char *nls_path)
{
    return i18n_init(nls_path, nullptr);
}

int i18n_utf8_to_local(char *input_buf, int input_len, char *output_buf, int output_len)
{
    if (input_len == -1)
        input_len = static_cast<int>(strlen(input_buf));
    if (output_len < 1)
        return -1;
    if (cd == no_converter) {
        MON_LOG("i18n: iconv failed to initialize, retrying ...");
        if (i18n_init(nullptr, nullptr) != 0) {
            MON_LOG("i18n: iconv failed to initialize again, reverting to simple copy");
            copy_unconverted(input_buf, input_len, output_buf, output_len);
            return 0;
        }
    }
    MON_LOG("i18n: translating %.*s", input_len, input_buf);

    char *in = input_buf;
    size_t in_left = static_cast<size_t>(input_len);
    char *out = output_buf;
    size_t out_left = static_cast<size_t>(output_len);
    if (iconv(cd, nullptr, nullptr, nullptr, nullptr) != static_cast<size_t>(-1)) {
        while (in_left > 0) {
            if (iconv(cd, &in, &in_left, &out, &out_left) == static_cast<size_t>(-1))
                break;
        }
        // Return to the initial shift state at the end of the text.
        if (in_left == 0)
            iconv(cd, nullptr, nullptr, &out, &out_left);
    }
    MON_LOG("i18n: after translation %d bytes remaining", static_cast<int>(in_left));
    if (in_left > 0) {
        MON_LOG("i18n: failed to convert string");
        size_t n = in_left < out_left ? in_left : out_left;
        memcpy(out, in, n);
        return -1;
    }
    // The terminator needs one byte that the conversion may have used up.
    if (out_left < 1)
        return -1;
    *out = '\0';
    return 0;
}
