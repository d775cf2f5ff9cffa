/*
 * Converts text between JUCE strings and a selectable legacy character set through iconv. The
 * set's name is the only shared state and is guarded by a mutex. A conversion copies the name and
 * opens its own descriptor, so a change of name affects later conversions, not one already
 * running. Both directions loop over iconv, keep what it produced before stopping, put a
 * substitute for input it refuses and go on behind it.
 */
#include "platform/AnsiCodePage.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <iconv.h>
#include <mutex>
#include <string>
#include <vector>

namespace ordane::platform
{
namespace
{
std::mutex codePageLock;
std::string& codePageName()
{
    // Built on first use, so the name is ready even for a call made during static initialisation.
    static std::string name = "WINDOWS-1252";
    return name;
}

std::string currentName()
{
    // The copy to return is made before the lock is released, so callers never hold a reference to
    // the shared string.
    std::lock_guard<std::mutex> lock(codePageLock);
    return codePageName();
}

// One iconv descriptor for the length of one conversion.
class Converter
{
public:
    Converter(const char* to, const char* from) : cd(iconv_open(to, from)) {}
    ~Converter()
    {
        if (isValid())
            iconv_close(cd);
    }
    // iconv_open reports failure as -1 cast to iconv_t, not as null.
    bool isValid() const { return cd != reinterpret_cast<iconv_t>(-1); }
    iconv_t get() const { return cd; }

private:
    iconv_t cd;
    JUCE_DECLARE_NON_COPYABLE(Converter)
};

void appendUtf8(std::string& out, juce::juce_wchar c)
{
    char buffer[8] = {};
    juce::CharPointer_UTF8 end(buffer);
    // write moves the pointer past the one to four bytes it stores, and that distance is the
    // encoded length.
    end.write(c);
    out.append(buffer, static_cast<size_t>(end.getAddress() - buffer));
}

// Length of a UTF-8 sequence from its lead byte: 0xE2 masked with 0xF0 is 0xE0, so 3. A stray
// continuation byte counts as 1, so a caller that skips by the result still moves on.
int utf8SequenceLength(unsigned char lead)
{
    if (lead < 0x80)
        return 1;
    if ((lead & 0xE0) == 0xC0)
        return 2;
    if ((lead & 0xF0) == 0xE0)
        return 3;
    if ((lead & 0xF8) == 0xF0)
        return 4;
    return 1;
}
} // namespace

juce::String defaultAnsiCodePage()
{
    return "WINDOWS-1252";
}

juce::String getAnsiCodePage()
{
    return juce::String(currentName());
}

bool setAnsiCodePage(const juce::String& iconvName)
{
    const std::string name = iconvName.toStdString();
    if (name.empty())
        return false;
    // The name is tried before the lock is taken; a refused one leaves the current name untouched.
    Converter probe("UTF-8", name.c_str());
    if (!probe.isValid())
        return false;
    std::lock_guard<std::mutex> lock(codePageLock);
    codePageName() = name;
    return true;
}

juce::String decodeAnsi(const void* bytes, size_t length)
{
    if (bytes == nullptr || length == 0)
        return {};
    const auto* src = static_cast<const char*>(bytes);
    // Cuts fixed-size fields at their padding: "AB" followed by zeros in a 30-byte field gives
    // length 2.
    length = strnlen(src, length);
    if (length == 0)
        return {};

    std::string out;
    Converter converter("UTF-8", currentName().c_str());
    if (!converter.isValid())
    {
        // No converter at all: keep each byte as the character of its number.
        for (size_t i = 0; i < length; ++i)
            appendUtf8(out, static_cast<unsigned char>(src[i]));
        return juce::String::fromUTF8(out.data(), static_cast<int>(out.size()));
    }

    // iconv takes a pointer to non-const input, hence the copy.
    std::vector<char> inCopy(src, src + length);
    char* in = inCopy.data();
    size_t inLeft = length;
    std::vector<char> buffer(length * 4 + 16);
    while (inLeft > 0)
    {
        char* outPtr = buffer.data();
        size_t outLeft = buffer.size();
        // iconv advances in and inLeft itself, so after a full buffer (E2BIG) the next round
        // resumes where it stopped.
        const size_t result = iconv(converter.get(), &in, &inLeft, &outPtr, &outLeft);
        out.append(buffer.data(), static_cast<size_t>(outPtr - buffer.data()));
        if (result != static_cast<size_t>(-1))
            break;
        if (errno == E2BIG)
            continue;
        // EILSEQ or EINVAL (incomplete sequence at the end): one byte is
        // replaced and the conversion goes on after it.
        const auto byte = static_cast<unsigned char>(*in);
        // A refused 0x81 becomes U+0081, while a refused 0xFF becomes U+FFFD.
        appendUtf8(out, byte >= 0x80 && byte < 0xA0 ? static_cast<juce::juce_wchar>(byte)
                                                    : static_cast<juce::juce_wchar>(0xFFFD));
        ++in;
        --inLeft;
        // Null arguments return the descriptor to its initial state, so the failed sequence does
        // not affect the bytes after it.
        iconv(converter.get(), nullptr, nullptr, nullptr, nullptr);
    }
    return juce::String::fromUTF8(out.data(), static_cast<int>(out.size()));
}

juce::MemoryBlock encodeAnsi(const juce::String& text)
{
    juce::MemoryBlock result;
    if (text.isEmpty())
        return result;
    std::string utf8 = text.toStdString();
    Converter converter(currentName().c_str(), "UTF-8");
    if (!converter.isValid())
    {
        for (auto p = text.getCharPointer(); !p.isEmpty();)
        {
            const auto c = p.getAndAdvance();
            // Without a converter, characters below 0x100 become the byte of their number: U+00E9
            // gives 0xE9, U+20AC gives '?'.
            const char byte = c < 0x100 ? static_cast<char>(c) : '?';
            result.append(&byte, 1);
        }
        return result;
    }

    char* in = utf8.data();
    size_t inLeft = utf8.size();
    std::vector<char> buffer(utf8.size() * 4 + 16);
    while (inLeft > 0)
    {
        char* outPtr = buffer.data();
        size_t outLeft = buffer.size();
        const size_t r = iconv(converter.get(), &in, &inLeft, &outPtr, &outLeft);
        // Text converted before the stop is stored first, so the '?' lands in the right place.
        result.append(buffer.data(), static_cast<size_t>(outPtr - buffer.data()));
        if (r != static_cast<size_t>(-1))
            break;
        if (errno == E2BIG)
            continue;
        // A character the code page cannot hold: one '?' in its place. The
        // '?' is an ASCII byte, so a stateful code page first shifts back to
        // its initial state (written out), or the '?' would be read as part
        // of a double-byte character.
        outPtr = buffer.data();
        outLeft = buffer.size();
        if (iconv(converter.get(), nullptr, nullptr, &outPtr, &outLeft) != static_cast<size_t>(-1))
            result.append(buffer.data(), static_cast<size_t>(outPtr - buffer.data()));
        else
            iconv(converter.get(), nullptr, nullptr, nullptr, nullptr);
        const char question = '?';
        result.append(&question, 1);
        // The whole refused character is skipped, so a three-byte one such as U+20AC gives a
        // single '?'; the limit of inLeft keeps the count from wrapping below zero.
        const size_t skip = std::min<size_t>(inLeft, static_cast<size_t>(utf8SequenceLength(static_cast<unsigned char>(*in))));
        in += skip;
        inLeft -= skip;
    }
    // Shift sequences of stateful character sets end with a reset.
    char* outPtr = buffer.data();
    size_t outLeft = buffer.size();
    if (iconv(converter.get(), nullptr, nullptr, &outPtr, &outLeft) != static_cast<size_t>(-1))
        result.append(buffer.data(), static_cast<size_t>(outPtr - buffer.data()));
    return result;
}
} // namespace ordane::platform
