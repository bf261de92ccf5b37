#include <gtest/gtest.h>

#include <cctype>
#include <cstring>
#include <string>
#include <string_view>

#include "control/orbs3_service.h"
#include "http/http_test_request.h"
#include "s3/orbs3_s3_errors.h"
#include "s3/orbs3_s3_sign_parts.h"
#include "s3/orbs3_s3_signature.h"
#include "s3/signature_vectors.h"

namespace {

// A request parsed from its head the way the connection code parses it.
struct parsed_request {
    http_test::test_request t;
    int rc = -99;

    explicit parsed_request(std::string_view head, uint32_t host_style = ORBS3_HOST_STYLE_PATH) : t(head)
    {
        http_test::ensure_headers_hash();
        if (t.r != nullptr) {
            rc = parser_http_request_handler(t.r);
            t.r->host_style = host_style;
        }
    }
    orbs3_http_request_t* r() const { return t.r; }
};

uint32_t authenticate(std::string_view head, const char* secret, time_t now, uint32_t style = ORBS3_HOST_STYLE_PATH,
                      const char** message = nullptr)
{
    parsed_request p(head, style);
    EXPECT_EQ(p.rc, 0) << head;
    if (p.rc != 0)
        return 0xdead;
    return orbs3_s3_authenticate(p.r(), secret, now, message);
}

// One character of the signature changed, outside any %XX escape.
std::string tampered(std::string head, std::string_view signature)
{
    std::size_t at = head.find(signature);
    for (std::size_t i = 0; at != std::string::npos && i < signature.size(); i++) {
        if (signature[i] == '%') {
            i += 2;
            continue;
        }
        char& c = head[at + i];
        if (std::isalnum(static_cast<unsigned char>(c))) {
            c = std::isdigit(static_cast<unsigned char>(c)) ? (c == '0' ? '1' : '0') : (c == 'a' ? 'b' : 'a');
            return head;
        }
    }
    ADD_FAILURE() << "no signature to tamper with in " << head;
    return head;
}

// ---- the published AWS examples ----

constexpr const char* kExampleSecret = "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY";
constexpr time_t kExampleTime = 1369353600;  // 20130524T000000Z
constexpr const char* kEmptyHash = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

struct published_t {
    const char* name;
    std::string head;
    const char* signature;
};

std::string amz_get(const char* target, const char* signed_headers, const char* extra, const char* signature)
{
    return std::string("GET ") + target +
           " HTTP/1.1\r\nHost: examplebucket.s3.amazonaws.com\r\n"
           "Authorization: AWS4-HMAC-SHA256 Credential=AKIAIOSFODNN7EXAMPLE/20130524/us-east-1/s3/aws4_request,"
           "SignedHeaders=" +
           signed_headers + ",Signature=" + signature + "\r\n" + extra + "x-amz-content-sha256:" + kEmptyHash +
           "\r\nx-amz-date: 20130524T000000Z\r\n\r\n";
}

// The worked examples of the S3 Signature Version 4 documentation, with the signatures printed there.
const published_t kPublished[] = {
    {"GetObjectWithRange",
     amz_get("/test.txt", "host;range;x-amz-content-sha256;x-amz-date", "Range: bytes=0-9\r\n",
             "f0e8bdb87c964420e857bd35b5d6ed310bd44f0170aba48dd91039c6036bdb41"),
     "f0e8bdb87c964420e857bd35b5d6ed310bd44f0170aba48dd91039c6036bdb41"},
    {"PutObjectDollarInKey",
     "PUT /test$file.text HTTP/1.1\r\nHost: examplebucket.s3.amazonaws.com\r\n"
     "Date: Fri, 24 May 2013 00:00:00 GMT\r\n"
     "Authorization: AWS4-HMAC-SHA256 Credential=AKIAIOSFODNN7EXAMPLE/20130524/us-east-1/s3/aws4_request,"
     "SignedHeaders=date;host;x-amz-content-sha256;x-amz-date;x-amz-storage-class,"
     "Signature=98ad721746da40c64f1a55b78f14c238d841ea1380cd77a1b5971af0ece108bd\r\n"
     "x-amz-date: 20130524T000000Z\r\nx-amz-storage-class: REDUCED_REDUNDANCY\r\n"
     "x-amz-content-sha256: 44ce7dd67c959e0d3524ffac1771dfbba87d2b6b4b4e99e42034a8b803f8b072\r\n\r\n",
     "98ad721746da40c64f1a55b78f14c238d841ea1380cd77a1b5971af0ece108bd"},
    {"GetBucketLifecycle",
     amz_get("/?lifecycle", "host;x-amz-content-sha256;x-amz-date", "",
             "fea454ca298b7da1c68078a5d1bdbfbbe0d65c699e0f91ac7a200a0136783543"),
     "fea454ca298b7da1c68078a5d1bdbfbbe0d65c699e0f91ac7a200a0136783543"},
    {"ListObjects",
     amz_get("/?max-keys=2&prefix=J", "host;x-amz-content-sha256;x-amz-date", "",
             "34b48302e7b5fa45bde8084f4b7868a86f0a534bc59db6670ed5711ef69dc6f7"),
     "34b48302e7b5fa45bde8084f4b7868a86f0a534bc59db6670ed5711ef69dc6f7"},
    {"PresignedGetObject",
     "GET /test.txt?X-Amz-Algorithm=AWS4-HMAC-SHA256"
     "&X-Amz-Credential=AKIAIOSFODNN7EXAMPLE%2F20130524%2Fus-east-1%2Fs3%2Faws4_request"
     "&X-Amz-Date=20130524T000000Z&X-Amz-Expires=86400&X-Amz-SignedHeaders=host"
     "&X-Amz-Signature=aeeed9bbccd4d02ee5c0109b86d86835f995330da4c265957d157751f604d404 HTTP/1.1\r\n"
     "Host: examplebucket.s3.amazonaws.com\r\n\r\n",
     "aeeed9bbccd4d02ee5c0109b86d86835f995330da4c265957d157751f604d404"},
    {"ChunkedUploadSeed",
     "PUT /examplebucket/chunkObject.txt HTTP/1.1\r\nHost: s3.amazonaws.com\r\n"
     "x-amz-date: 20130524T000000Z\r\nx-amz-storage-class: REDUCED_REDUNDANCY\r\n"
     "Authorization: AWS4-HMAC-SHA256 Credential=AKIAIOSFODNN7EXAMPLE/20130524/us-east-1/s3/aws4_request,"
     "SignedHeaders=content-encoding;content-length;host;x-amz-content-sha256;x-amz-date;"
     "x-amz-decoded-content-length;x-amz-storage-class,"
     "Signature=4f232c4386841ef735655705268965c44a0e4690baa4adea153f7db9fa80a0a9\r\n"
     "x-amz-content-sha256: STREAMING-AWS4-HMAC-SHA256-PAYLOAD\r\nContent-Encoding: aws-chunked\r\n"
     "x-amz-decoded-content-length: 66560\r\nContent-Length: 66824\r\n\r\n",
     "4f232c4386841ef735655705268965c44a0e4690baa4adea153f7db9fa80a0a9"},
};

TEST(S3Signature, PublishedAwsExamplesVerify)
{
    for (const published_t& ex : kPublished) {
        SCOPED_TRACE(ex.name);
        EXPECT_EQ(authenticate(ex.head, kExampleSecret, kExampleTime), 0u);
        EXPECT_EQ(authenticate(tampered(ex.head, ex.signature), kExampleSecret, kExampleTime),
                  ORBS3_S3_SIGNATURE_DOES_NOT_MATCH);
        EXPECT_EQ(authenticate(ex.head, "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEZ", kExampleTime),
                  ORBS3_S3_SIGNATURE_DOES_NOT_MATCH);
    }
}

TEST(S3Signature, StreamingPayloadIsAnnouncedByItsSeedHeader)
{
    struct row_t {
        const char* value;
        bool streaming;
    };
    const row_t rows[] = {
        {"STREAMING-AWS4-HMAC-SHA256-PAYLOAD", true},
        {"STREAMING-UNSIGNED-PAYLOAD-TRAILER", true},
        {"STREAMING-AWS4-HMAC-SHA256-PAYLOAD-TRAILER", true},
        {"UNSIGNED-PAYLOAD", false},
        {kEmptyHash, false},
    };
    for (const row_t& row : rows) {
        parsed_request p(std::string("PUT /b/o HTTP/1.1\r\nHost: h\r\nX-Amz-Content-Sha256: ") + row.value + "\r\n\r\n");
        ASSERT_EQ(p.rc, 0);
        EXPECT_EQ(orbs3_s3_streaming_payload(p.r()), row.streaming) << row.value;
    }
    parsed_request none("PUT /b/o HTTP/1.1\r\nHost: h\r\n\r\n");
    EXPECT_FALSE(orbs3_s3_streaming_payload(none.r()));
}

// ---- requests signed by botocore ----

// Each vector gives its result; a vector that verifies fails with one signature character changed, and
// with its hexadecimal signature in upper case (V2 signatures are base64, where case is part of the value).
TEST(S3Signature, BotocoreSignedRequestsGiveTheirExpectedResult)
{
    int upper_checked = 0;
    for (const signature_vector_t& v : kSignatureVectors) {
        SCOPED_TRACE(v.name);
        parsed_request p(v.head, v.host_style);
        ASSERT_EQ(p.rc, 0);
        const char* message = nullptr;
        EXPECT_EQ(orbs3_s3_authenticate(p.r(), v.secret, static_cast<time_t>(v.now), &message), v.expect);
        if (v.expect == ORBS3_S3_ACCESS_DENIED && std::strstr(v.name, "Expired") != nullptr) {
            EXPECT_STREQ(message, "Request has expired");
        }
        if (v.expect == 0) {
            EXPECT_EQ(message, nullptr);
        }

        char key[ORBS3_ACCESS_KEY_ID_LEN];
        if (std::strlen(v.key) < ORBS3_ACCESS_KEY_ID_LEN) {
            ASSERT_EQ(orbs3_s3_request_access_key(p.r(), key), ORBS3_AUTH_FOUND);
            EXPECT_STREQ(key, v.key);
        } else {
            EXPECT_EQ(orbs3_s3_request_access_key(p.r(), key), ORBS3_AUTH_MALFORMED);
        }
        if (v.expect != 0)
            continue;
        const auto now = static_cast<time_t>(v.now);
        EXPECT_EQ(authenticate(tampered(v.head, v.signature), v.secret, now, v.host_style),
                  ORBS3_S3_SIGNATURE_DOES_NOT_MATCH);
        std::string_view sig = v.signature;
        if (sig.size() != 64 || sig.find_first_of("abcdef") == std::string_view::npos)
            continue;
        std::string upper = v.head;
        const std::size_t at = upper.find(sig);
        for (std::size_t i = 0; i < sig.size(); i++)
            upper[at + i] = static_cast<char>(std::toupper(static_cast<unsigned char>(upper[at + i])));
        EXPECT_EQ(authenticate(upper, v.secret, now, v.host_style), ORBS3_S3_SIGNATURE_DOES_NOT_MATCH);
        upper_checked++;
    }
    EXPECT_GT(upper_checked, 20);
}

// ---- credentials that cannot be read ----

TEST(S3Signature, AccessKeyIsFoundInHeaderOrQueryOrReportedMissingOrMalformed)
{
    struct row_t {
        const char* target;
        const char* authorization;  // null: no header
        int rc;
        const char* key;
    };
    const std::string k47(47, 'K');
    const std::string k48(48, 'K');
    const std::string v4_47 = "AWS4-HMAC-SHA256 Credential=" + k47 + "/20260314/r/s3/aws4_request, Signature=ab";
    const std::string v4_48 = "AWS4-HMAC-SHA256 Credential=" + k48 + "/20260314/r/s3/aws4_request, Signature=ab";
    const std::string v2_48 = "AWS " + k48 + ":sig";
    const std::string q48 = "/b?AWSAccessKeyId=" + k48 + "&Expires=1&Signature=x";
    const row_t rows[] = {
        {"/b", "AWS4-HMAC-SHA256 Credential=AKID/20260314/us-east-1/s3/aws4_request, SignedHeaders=host, Signature=ab",
         ORBS3_AUTH_FOUND, "AKID"},
        {"/b", "AWS4-HMAC-SHA256 SignedHeaders=host,Credential=AKID/20260314/r/s3/aws4_request", ORBS3_AUTH_FOUND,
         "AKID"},
        {"/b", "AWS AKIDEXAMPLE:abc", ORBS3_AUTH_FOUND, "AKIDEXAMPLE"},
        {"/b", "OWS4-HMAC-SHA256 Credential=OWSKEY/20260314/r/s3/ows4_request, Signature=ab", ORBS3_AUTH_FOUND,
         "OWSKEY"},
        {"/b", "OSS-HMAC-SHA256 Credential=OSSKEY/20260314/r/s3/oss_request, Signature=ab", ORBS3_AUTH_FOUND, "OSSKEY"},
        {"/b", v4_47.c_str(), ORBS3_AUTH_FOUND, k47.c_str()},
        {"/b", v4_48.c_str(), ORBS3_AUTH_MALFORMED, nullptr},
        {"/b", v2_48.c_str(), ORBS3_AUTH_MALFORMED, nullptr},
        {"/b", "Bearer x", ORBS3_AUTH_MALFORMED, nullptr},
        {"/b", "AWS4-HMAC-SHA256 SignedHeaders=host, Signature=ab", ORBS3_AUTH_MALFORMED, nullptr},
        {"/b", "AWS4-HMAC-SHA256 Credential=AKID, Signature=ab", ORBS3_AUTH_MALFORMED, nullptr},
        {"/b", "AWS4-HMAC-SHA256 Credential=/20260314/r/s3/aws4_request", ORBS3_AUTH_MALFORMED, nullptr},
        {"/b", "AWS nocolon", ORBS3_AUTH_MALFORMED, nullptr},
        {"/b", "AWS :sig", ORBS3_AUTH_MALFORMED, nullptr},
        {"/b", nullptr, ORBS3_AUTH_NONE, nullptr},
        {"/b?acl", "", ORBS3_AUTH_NONE, nullptr},
        {"/b?X-Amz-Algorithm=AWS4-HMAC-SHA256&X-Amz-Credential=QKEY%2F20260314%2Fr%2Fs3%2Faws4_request", nullptr,
         ORBS3_AUTH_FOUND, "QKEY"},
        {"/b?AWSAccessKeyId=V2%2BKEY&Expires=1&Signature=x", nullptr, ORBS3_AUTH_FOUND, "V2+KEY"},
        {"/b?X-Amz-Algorithm=AWS4-HMAC-SHA256", nullptr, ORBS3_AUTH_MALFORMED, nullptr},
        {"/b?X-Amz-Credential=NOSCOPE", nullptr, ORBS3_AUTH_MALFORMED, nullptr},
        {q48.c_str(), nullptr, ORBS3_AUTH_MALFORMED, nullptr},
    };
    for (const row_t& row : rows) {
        std::string head = std::string("GET ") + row.target + " HTTP/1.1\r\nHost: h\r\n";
        if (row.authorization != nullptr)
            head += std::string("Authorization: ") + row.authorization + "\r\n";
        head += "\r\n";
        SCOPED_TRACE(head);
        parsed_request p(head);
        ASSERT_EQ(p.rc, 0);
        char key[ORBS3_ACCESS_KEY_ID_LEN] = "untouched";
        EXPECT_EQ(orbs3_s3_request_access_key(p.r(), key), row.rc);
        if (row.key != nullptr) {
            EXPECT_STREQ(key, row.key);
        }
    }
}

TEST(S3Signature, MalformedOrUndatedCredentialsAreRefusedBeforeAnyCompare)
{
    const char* date = "x-amz-date: 20260314T120000Z\r\n";
    const time_t now = 1773489600;
    struct row_t {
        const char* target;
        const char* authorization;
        const char* extra;
        uint32_t status;
        const char* message;
    };
    const row_t rows[] = {
        {"/b", "Bearer x", date, ORBS3_S3_AUTH_HEADER_MALFORMED, nullptr},
        {"/b", "AWS4-HMAC-SHA256 SignedHeaders=host, Signature=00", date, ORBS3_S3_AUTH_HEADER_MALFORMED, nullptr},
        {"/b", "AWS4-HMAC-SHA256 Credential=K/20260314/r/s3/aws4_request, Signature=00", date,
         ORBS3_S3_AUTH_HEADER_MALFORMED, nullptr},
        {"/b", "AWS4-HMAC-SHA256 Credential=K/20260314/r/s3/aws4_request, SignedHeaders=host", date,
         ORBS3_S3_AUTH_HEADER_MALFORMED, nullptr},
        // The scope's day must be the request's day.
        {"/b", "AWS4-HMAC-SHA256 Credential=K/20260313/r/s3/aws4_request, SignedHeaders=host, Signature=00", date,
         ORBS3_S3_AUTH_HEADER_MALFORMED, nullptr},
        {"/b", "AWS4-HMAC-SHA256 Credential=K/20260314/r/s3/aws4_request, SignedHeaders=host, Signature=00", "",
         ORBS3_S3_ACCESS_DENIED, "AWS authentication requires a valid Date or x-amz-date header"},
        {"/b", "AWS4-HMAC-SHA256 Credential=K/20260314/r/s3/aws4_request, SignedHeaders=host, Signature=00",
         "x-amz-date: Sat, 14 Mar 2026 12:00:00 GMT\r\n", ORBS3_S3_ACCESS_DENIED,
         "AWS authentication requires a valid Date or x-amz-date header"},
        {"/b", "AWS K:sig", "", ORBS3_S3_ACCESS_DENIED, "AWS authentication requires a valid Date or x-amz-date header"},
        {"/b", "AWS nocolon", date, ORBS3_S3_AUTH_HEADER_MALFORMED, nullptr},
        // Scope with more or fewer than four parts: no signing key, no match.
        {"/b", "AWS4-HMAC-SHA256 Credential=K/20260314/r/s3, SignedHeaders=host;x-amz-date, Signature=00", date,
         ORBS3_S3_SIGNATURE_DOES_NOT_MATCH, nullptr},
        {"/b", "AWS4-HMAC-SHA256 Credential=K/20260314/r/s3/aws4_request/x, SignedHeaders=host;x-amz-date, "
               "Signature=00",
         date, ORBS3_S3_SIGNATURE_DOES_NOT_MATCH, nullptr},
        {"/b?X-Amz-Algorithm=AWS4-HMAC-SHA256&X-Amz-Credential=K%2F20260314%2Fr%2Fs3%2Faws4_request"
         "&X-Amz-Date=20260314T120000Z&X-Amz-SignedHeaders=host&X-Amz-Signature=00",
         nullptr, "", ORBS3_S3_AUTH_HEADER_MALFORMED, nullptr},
        {"/b?X-Amz-Algorithm=AWS4-ECDSA-P256-SHA256&X-Amz-Credential=K%2F20260314%2Fr%2Fs3%2Faws4_request"
         "&X-Amz-Date=20260314T120000Z&X-Amz-Expires=5&X-Amz-SignedHeaders=host&X-Amz-Signature=00",
         nullptr, "", ORBS3_S3_AUTH_HEADER_MALFORMED, nullptr},
        {"/b?AWSAccessKeyId=K&Signature=x", nullptr, "", ORBS3_S3_AUTH_HEADER_MALFORMED, nullptr},
        {"/b?AWSAccessKeyId=K&Expires=soon&Signature=x", nullptr, "", ORBS3_S3_AUTH_HEADER_MALFORMED, nullptr},
        {"/b", nullptr, "", ORBS3_S3_ACCESS_DENIED, nullptr},
    };
    for (const row_t& row : rows) {
        std::string head = std::string("GET ") + row.target + " HTTP/1.1\r\nHost: h\r\n" + row.extra;
        if (row.authorization != nullptr)
            head += std::string("Authorization: ") + row.authorization + "\r\n";
        head += "\r\n";
        SCOPED_TRACE(head);
        const char* message = "untouched";
        EXPECT_EQ(authenticate(head, "secret", now, ORBS3_HOST_STYLE_PATH, &message), row.status);
        if (row.message != nullptr) {
            EXPECT_STREQ(message, row.message);
        } else {
            EXPECT_EQ(message, nullptr);
        }
    }
}

// A presigned URL lives from one second to a week; any other X-Amz-Expires makes it malformed, whatever
// its signature, with the reason in the message.
TEST(S3Signature, PresignedExpiryOutsideOneSecondToAWeekIsAMalformedQuery)
{
    struct row_t {
        const char* expires;
        uint32_t status;
        const char* message;
    };
    const char* const too_long = "X-Amz-Expires must be less than a week (in seconds); that is, the given "
                                 "X-Amz-Expires must be less than 604800 seconds";
    const row_t rows[] = {
        {"0", ORBS3_S3_AUTH_QUERY_MALFORMED, "X-Amz-Expires must be greater than 0"},
        {"000", ORBS3_S3_AUTH_QUERY_MALFORMED, "X-Amz-Expires must be greater than 0"},
        {"-5", ORBS3_S3_AUTH_QUERY_MALFORMED, "X-Amz-Expires must be non-negative"},
        {"-0", ORBS3_S3_AUTH_QUERY_MALFORMED, "X-Amz-Expires must be non-negative"},
        {"604801", ORBS3_S3_AUTH_QUERY_MALFORMED, too_long},
        {"99999999999999999999999", ORBS3_S3_AUTH_QUERY_MALFORMED, too_long},
        {"soon", ORBS3_S3_AUTH_QUERY_MALFORMED, "X-Amz-Expires should be a number"},
        {"", ORBS3_S3_AUTH_QUERY_MALFORMED, "X-Amz-Expires should be a number"},
        {"-", ORBS3_S3_AUTH_QUERY_MALFORMED, "X-Amz-Expires should be a number"},
        {"+5", ORBS3_S3_AUTH_QUERY_MALFORMED, "X-Amz-Expires should be a number"},
        {"1.5", ORBS3_S3_AUTH_QUERY_MALFORMED, "X-Amz-Expires should be a number"},
        {"%2D5", ORBS3_S3_AUTH_QUERY_MALFORMED, "X-Amz-Expires must be non-negative"},
        // In range: the made-up signature is what fails.
        {"1", ORBS3_S3_SIGNATURE_DOES_NOT_MATCH, nullptr},
        {"604800", ORBS3_S3_SIGNATURE_DOES_NOT_MATCH, nullptr},
        {"0604800", ORBS3_S3_SIGNATURE_DOES_NOT_MATCH, nullptr},
    };
    for (const row_t& row : rows) {
        std::string head = std::string("GET /b?X-Amz-Algorithm=AWS4-HMAC-SHA256&X-Amz-Credential=K%2F20260314%2Fr%2Fs3"
                                       "%2Faws4_request&X-Amz-Date=20260314T120000Z&X-Amz-Expires=") +
                           row.expires + "&X-Amz-SignedHeaders=host&X-Amz-Signature=00 HTTP/1.1\r\nHost: h\r\n\r\n";
        SCOPED_TRACE(head);
        const char* message = "untouched";
        EXPECT_EQ(authenticate(head, "secret", 1773489600, ORBS3_HOST_STYLE_PATH, &message), row.status);
        if (row.message != nullptr) {
            EXPECT_STREQ(message, row.message);
        } else {
            EXPECT_EQ(message, nullptr);
        }
    }
}

// Every request a client signed correctly, replayed with one header more. A header that steers the
// request must be bound by the signature: with V4 it must be on the signed list, V2 binds the x-amz-*
// headers in its string and cannot carry OrbAction or X-Copy-Source at all. Other headers do not matter.
TEST(S3Signature, ReplayedRequestsCannotGainAnUnsignedSteeringHeader)
{
    enum added_kind { STEERS_AMZ, STEERS_OTHER, HARMLESS };
    struct added_t {
        const char* line;
        added_kind kind;
    };
    const added_t added[] = {
        {"x-amz-copy-source: /other/secret.txt\r\n", STEERS_AMZ},
        {"X-Amz-Meta-Added: v\r\n", STEERS_AMZ},
        {"X-AMZ-CONTENT-SHA256: STREAMING-AWS4-HMAC-SHA256-PAYLOAD\r\n", STEERS_AMZ},
        {"OrbAction: GetBucketAcl\r\n", STEERS_OTHER},
        {"orbaction: GetBucketAcl\r\n", STEERS_OTHER},
        {"X-Copy-Source: /other/secret.txt\r\n", STEERS_OTHER},
        {"X-Amzn-Trace-Id: Root=1-abc\r\n", HARMLESS},
        {"User-Agent: replayer\r\n", HARMLESS},
    };
    std::size_t checked = 0;
    for (const signature_vector_t& v : kSignatureVectors) {
        if (v.expect != 0)
            continue;
        const std::string_view name(v.name);
        const bool v2 = name.starts_with("V2") || name.starts_with("PresignedV2");
        std::string head(v.head);
        std::string lower(head);
        for (char& c : lower)
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        for (const added_t& a : added) {
            std::string field(a.line, std::strchr(a.line, ':') + 1);
            for (char& c : field)
                c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            const bool present = lower.find("\r\n" + field) != std::string::npos;
            std::string replayed = head.substr(0, head.size() - 2) + a.line + "\r\n";
            SCOPED_TRACE(std::string(v.name) + " + " + a.line);
            const char* message = nullptr;
            uint32_t want = 0;
            if (a.kind == STEERS_OTHER || (a.kind == STEERS_AMZ && !v2))
                want = ORBS3_S3_ACCESS_DENIED;
            if (a.kind == STEERS_AMZ && v2)
                want = ORBS3_S3_SIGNATURE_DOES_NOT_MATCH;
            // A second value of a header the client signed: the name is listed, the value is not.
            if (present && a.kind != HARMLESS)
                want = ORBS3_S3_SIGNATURE_DOES_NOT_MATCH;
            EXPECT_EQ(authenticate(replayed, v.secret, static_cast<time_t>(v.now), v.host_style, &message), want);
            if (want == ORBS3_S3_ACCESS_DENIED) {
                EXPECT_STREQ(message, "There were headers present in the request which were not signed");
            }
            checked++;
        }
    }
    EXPECT_GT(checked, 300u);
}

// ---- canonical forms ----

TEST(S3Signature, CanonicalQueryDecodesOnceThenEncodesSortsByNameAndValue)
{
    struct row_t {
        const char* args;
        const char* canonical;
    };
    const row_t rows[] = {
        {"b=2&a=1&a=0", "a=0&a=1&b=2"},
        {"a%20b=1", "a%20b=1"},  // decoded first: not encoded twice into a%2520b
        {"x~y=1", "x~y=1"},
        {"x%7ey=%7E", "x~y=~"},
        {"k=a+b", "k=a%2Bb"},
        {"k=a b", "k=a%20b"},
        {"k=%c3%a9", "k=%C3%A9"},
        {"k=%2f/", "k=%2F%2F"},
        {"uploads", "uploads="},
        {"acl=&uploads", "acl=&uploads="},
        {"k=%zz%4", "k=zz4"},  // a '%' without two hex digits is dropped
        {"&&a=1&", "a=1"},
        {"%7F=1&~=2&A=3", "%7F=1&A=3&~=2"},  // sorted on the encoded names
        {"k=v=w", "k=v%3Dw"},
    };
    for (const row_t& row : rows) {
        SCOPED_TRACE(row.args);
        parsed_request p(std::string("GET /b?") + row.args + " HTTP/1.1\r\nHost: h\r\n\r\n");
        ASSERT_EQ(p.rc, 0);
        orbs3_sign_query_t q;
        ASSERT_EQ(orbs3_sign_parse_query(p.r(), &q), 0);
        orbs3_sign_area_t<256> out;
        ASSERT_EQ(orbs3_sign_canonical_query(p.r(), &q, "", &out.t), 0);
        EXPECT_EQ(out.t.view(), row.canonical);
    }
}

TEST(S3Signature, CanonicalRequestTrimsCollapsesJoinsAndKeepsConnection)
{
    parsed_request p(
        "GET /b/na%c3%afve%20x+y/./z//~%7e$?b=2&a= HTTP/1.1\r\n"
        "Host: s3.example\r\n"
        "Connection: keep-alive\r\n"
        "X-Amz-Meta-A:   one   two\t\tthree  \r\n"
        "x-amz-meta-a: four\r\n"
        "X-Amz-Date: 20260314T120000Z\r\n\r\n");
    ASSERT_EQ(p.rc, 0);
    ASSERT_EQ(p.r()->headers_in.connection->value.len, 0u);  // the Connection handler's doing

    orbs3_sign_v4_t v;
    v.signed_headers = "X-Amz-Meta-A;host;Connection;x-amz-date;x-absent";
    v.payload = "UNSIGNED-PAYLOAD";
    orbs3_sign_query_t q;
    ASSERT_EQ(orbs3_sign_parse_query(p.r(), &q), 0);
    orbs3_sign_area_t<1024> out;
    ASSERT_EQ(orbs3_sign_v4_canonical(&v, p.r(), &q, &out.t), 0);
    EXPECT_EQ(out.t.view(),
              "GET\n"
              "/b/na%C3%AFve%20x%2By/./z//~~%24\n"
              "a=&b=2\n"
              "connection:keep-alive\n"
              "host:s3.example\n"
              "x-absent:\n"
              "x-amz-date:20260314T120000Z\n"
              "x-amz-meta-a:one two three,four\n"
              "\n"
              "connection;host;x-absent;x-amz-date;x-amz-meta-a\n"
              "UNSIGNED-PAYLOAD");
}

TEST(S3Signature, V2StringToSignHasResourceSubResourcesAndAmzHeaders)
{
    struct row_t {
        const char* head;
        uint32_t style;
        const char* expected;
    };
    const row_t rows[] = {
        {"PUT /2026/a%20b.jpg?uploadId=u%2B1&partNumber=3&foo=bar&acl HTTP/1.1\r\nHost: photos.s3.example:8080\r\n"
         "Content-Type: image/jpeg\r\nContent-MD5: abc==\r\nX-Amz-Meta-B:  x  y \r\nx-amz-acl: private\r\n"
         "X-AMZ-META-B: z\r\n\r\n",
         ORBS3_HOST_STYLE_VIRTUAL,
         "PUT\nabc==\nimage/jpeg\nDATE\nx-amz-acl:private\nx-amz-meta-b:x  y,z\n"
         "/photos/2026/a%20b.jpg?acl&partNumber=3&uploadId=u+1"},
        {"GET /?versioning HTTP/1.1\r\nHost: photos.s3.example\r\n\r\n", ORBS3_HOST_STYLE_VIRTUAL,
         "GET\n\n\nDATE\n/photos/?versioning"},
        {"GET /photos/k?versionId=2&versionId=1&response-content-type=a%2Fb HTTP/1.1\r\nHost: s3.example\r\n\r\n",
         ORBS3_HOST_STYLE_PATH, "GET\n\n\nDATE\n/photos/k?response-content-type=a/b&versionId=2&versionId=1"},
    };
    for (const row_t& row : rows) {
        SCOPED_TRACE(row.head);
        parsed_request p(row.head, row.style);
        ASSERT_EQ(p.rc, 0);
        orbs3_sign_query_t q;
        ASSERT_EQ(orbs3_sign_parse_query(p.r(), &q), 0);
        orbs3_sign_area_t<1024> out;
        ASSERT_EQ(orbs3_sign_v2_string(p.r(), &q, "DATE", false, &out.t), 0);
        EXPECT_EQ(out.t.view(), row.expected);
    }
}

TEST(S3Signature, UriEncodeAndDecodeFollowTheAwsRules)
{
    struct row_t {
        std::string_view raw;
        bool keep_slash;
        const char* encoded;
    };
    const row_t rows[] = {
        {"AZaz09-_.~", false, "AZaz09-_.~"},
        {"a b/c+d", false, "a%20b%2Fc%2Bd"},
        {"a b/c+d", true, "a%20b/c%2Bd"},
        {"\xc3\xa9\x7f", false, "%C3%A9%7F"},
        {std::string_view("\0%", 2), false, "%00%25"},
    };
    for (const row_t& row : rows) {
        orbs3_sign_area_t<64> out;
        orbs3_uri_encode(&out.t, row.raw, row.keep_slash);
        EXPECT_EQ(out.t.view(), row.encoded);
        char copy[64];
        std::memcpy(copy, out.t.data, out.t.len);
        EXPECT_EQ(std::string_view(copy, orbs3_uri_decode(copy, out.t.len)), row.raw);
    }
    char odd[] = "%4a%4A%%41%4%g1";
    EXPECT_EQ(std::string_view(odd, orbs3_uri_decode(odd, sizeof odd - 1)), "JJA4g1");

    orbs3_sign_area_t<5> small;
    orbs3_uri_encode(&small.t, "ab cd", false);  // "ab%20" fits, 'c' does not
    EXPECT_TRUE(small.t.overflow);
    EXPECT_EQ(small.t.view(), "ab%20");
}

TEST(S3Signature, DatesParseOnlyInTheirExactForms)
{
    time_t t = 0;
    EXPECT_TRUE(orbs3_sign_parse_date("20130524T000000Z", &t));
    EXPECT_EQ(t, 1369353600);
    EXPECT_TRUE(orbs3_sign_parse_date("Fri, 24 May 2013 00:00:00 GMT", &t));
    EXPECT_EQ(t, 1369353600);
    EXPECT_TRUE(orbs3_sign_parse_date("Fri, 24 May 2013 00:00:01 -0000", &t));
    EXPECT_EQ(t, 1369353601);
    for (const char* bad : {"20130524T000000", "2013-05-24T00:00:00Z", "20131324T000000Z", "20130524T250000Z",
                            "Fri, 24 May 2013 00:00:00 UTC", "Fri, 24 May 2013 00:00:00 +0100", "Fri, 24 Mai 2013 00:00:00 GMT",
                            "Fri 24 May 2013 00:00:00 GMT", "", "Fri, 24 May 2013 0a:00:00 GMT"})
        EXPECT_FALSE(orbs3_sign_parse_date(bad, &t)) << bad;
}

}  // namespace
