// Unicode conversions, case-insensitive names and address lookup.
#include "common/algorithms.h"

#include <gtest/gtest.h>

#include <clocale>
#include <netdb.h>
#include <set>
#include <string>

TEST(TextConversionTest, InvalidInputIsSkipped)
{
    EXPECT_EQ(ToUTF16(std::string("a\xFF" "b")), u"ab");
    EXPECT_EQ(ToUTF32(std::string("x\xC0\xAFy")), U"xy");        // overlong encoding of '/'
    EXPECT_EQ(ToUTF32(std::string("x\xED\xA0\x80y")), U"xy");    // a surrogate encoded in UTF-8
    EXPECT_EQ(ToUTF32(std::string("x\xE2\x82")), U"x");          // cut in the middle of a sequence
    EXPECT_EQ(ToWideChar(std::u16string(u"ab\xD83D")), L"ab");   // lone high surrogate at the end
    EXPECT_EQ(ToUTF32(std::u16string(u"\xD83D" "c" "d")), U"d");  // high surrogate + non-low: both go
    EXPECT_EQ(ToUTF8(std::u32string(U"a\x110000" "b")), "ab");  // beyond U+10FFFF
    EXPECT_EQ(ToUTF16(std::u32string(U"a\xDC00" "b")), u"ab");   // surrogate code point
}

TEST(TextConversionTest, RoundTripsBetweenAllEncodings)
{
    std::string const text = "Gr\xC3\xBC\xC3\x9F" "e \xF0\x9F\x98\x80 \xE6\x97\xA5";  // Grüße, an emoji, a CJK letter
    std::u16string const u16 = ToUTF16(text);
    EXPECT_EQ(u16.size(), 10u);  // the emoji takes a surrogate pair
    std::u32string const u32 = ToUTF32(text);
    EXPECT_EQ(u32.size(), 9u);
    std::wstring const wide = ToWideChar(text);
    EXPECT_EQ(wide.size(), 9u);

    EXPECT_EQ(ToUTF8(u16), text);
    EXPECT_EQ(ToUTF8(u32), text);
    EXPECT_EQ(ToUTF8(wide), text);
    EXPECT_EQ(ToUTF16(u32), u16);
    EXPECT_EQ(ToUTF16(wide), u16);
    EXPECT_EQ(ToUTF32(u16), u32);
    EXPECT_EQ(ToUTF32(wide), u32);
    EXPECT_EQ(ToWideChar(u16), wide);
    EXPECT_EQ(ToWideChar(u32), wide);
}

namespace
{
// The server runs under en_US.UTF-8, set at start; case folding of non-ASCII letters depends on it.
class CaseInsensitiveStringTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        char const* old = setlocale(LC_ALL, nullptr);
        m_OldLocale = old ? old : "C";
        ASSERT_NE(setlocale(LC_ALL, "en_US.UTF-8"), nullptr) << "the en_US.UTF-8 locale is missing: run scripts/setup";
    }
    void TearDown() override { setlocale(LC_ALL, m_OldLocale.c_str()); }

    std::string m_OldLocale;
};
}  // namespace

TEST_F(CaseInsensitiveStringTest, ComparisonCases)
{
    struct Case
    {
        char const* a;
        char const* b;
        bool equal;
    };
    Case const cases[] = {
        {"PlayerOne", "playerone", true},
        {"  name\t", "NAME", true},                                  // outer white space is ignored
        {"na me", "name", false},                                    // inner white space is not
        {"\xC3\x84RGER", "\xC3\xA4rger", true},                      // ÄRGER / ärger
        {"\xD0\x9F\xD0\xA0\xD0\x98", "\xD0\xBF\xD1\x80\xD0\xB8", true},  // ПРИ / при
        {"\xCE\xA3\xCE\x9F\xCE\xA6", "\xCF\x83\xCE\xBF\xCF\x86", true},  // ΣΟΦ / σοφ
        {"Stra\xC3\x9F" "e", "STRASSE", false},                      // ß has no one-letter capital
        {"caf\xC3\xA9", "cafe", false},                              // accents matter
        {"\xC3\x80", "\xC3\xA0", true},                              // À / à: a trailing 0xA0 byte is not a blank
        {"", "   ", true},
    };
    for (Case const& c : cases)
    {
        SCOPED_TRACE(std::string(c.a) + " | " + c.b);
        CaseInsensitiveString const a(c.a), b(c.b);
        EXPECT_EQ(a == b, c.equal);
        EXPECT_EQ(a != b, !c.equal);
        EXPECT_EQ(!(a < b) && !(b < a), c.equal);  // one key in ordered maps exactly when equal
        EXPECT_EQ(a.GetString(), c.a);                // the display text stays as given
    }
}

TEST_F(CaseInsensitiveStringTest, OrderAndKeys)
{
    // Byte-wise "Zed" < "anna"; folded, "anna" comes first.
    EXPECT_TRUE(CaseInsensitiveString("anna") < CaseInsensitiveString("Zed"));
    EXPECT_FALSE(CaseInsensitiveString("Zed") < CaseInsensitiveString("anna"));

    std::set<CaseInsensitiveString> names;
    EXPECT_TRUE(names.insert(CaseInsensitiveString("Bob")).second);
    EXPECT_FALSE(names.insert(CaseInsensitiveString("BOB ")).second);
    EXPECT_EQ(names.begin()->GetString(), "Bob");

    // A reader that fills the text in place rebuilds the comparison form.
    CaseInsensitiveString name;
    name.GetStringRef() = "ALICE";
    name.Convert();
    EXPECT_EQ(name, CaseInsensitiveString("alice"));
    name.Set("Carol");
    EXPECT_EQ(name.GetFoldedString(), "carol");
}

TEST(AddressLookupTest, SortsIPv4FirstAndKeepsOrderWithinFamilies)
{
    sockaddr dummy{};
    addrinfo a{}, b{}, c{}, d{};
    a.ai_family = AF_INET6;
    b.ai_family = AF_INET;
    c.ai_family = AF_INET6;
    d.ai_family = AF_INET;
    a.ai_addr = b.ai_addr = c.ai_addr = d.ai_addr = &dummy;
    a.ai_next = &b;
    b.ai_next = &c;
    c.ai_next = &d;
    addrinfo* list = &a;
    SortAddressesByFamily(&list);
    std::vector<addrinfo*> order;
    for (addrinfo* e = list; e != nullptr; e = e->ai_next)
        order.push_back(e);
    EXPECT_EQ(order, (std::vector<addrinfo*>{&b, &d, &a, &c}));

    addrinfo* empty = nullptr;
    SortAddressesByFamily(&empty);
    EXPECT_EQ(empty, nullptr);
}

TEST(AddressLookupTest, ResolvesLoopbackNames)
{
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    for (char const* host : {"localhost", "127.0.0.1"})
    {
        SCOPED_TRACE(host);
        addrinfo* result = nullptr;
        ASSERT_EQ(getaddrinfosorted(host, "12346", &hints, &result), 0);
        ASSERT_NE(result, nullptr);
        EXPECT_EQ(result->ai_family, AF_INET);
        bool seenOther = false;
        for (addrinfo* e = result; e != nullptr; e = e->ai_next)
        {
            if (e->ai_family != AF_INET)
                seenOther = true;
            else
                EXPECT_FALSE(seenOther) << "an IPv4 entry after another family";
        }
        freeaddrinfo(result);
    }

    hints.ai_flags = AI_NUMERICHOST;  // no resolver traffic: the name is refused locally
    addrinfo* result = nullptr;
    EXPECT_NE(getaddrinfosorted("not-an-address", "1", &hints, &result), 0);
}
