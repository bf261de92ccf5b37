#!/usr/bin/python3
"""Writes signature_vectors.h: requests signed by botocore, the signer of the AWS CLI and boto3.

Run with the system Python and its python3-botocore (1.29 was used):

    /usr/bin/python3 tests/unit/s3/make_signature_vectors.py > tests/unit/s3/signature_vectors.h

Each row is a whole request head as a client sends it, the secret it was signed with, the time of the
check and the result the server must give. The clock is fixed, so a rerun writes the same file.

botocore signs the AWS4 header form (S3SigV4Auth), V2 (HmacV1Auth) and both presigned forms
(S3SigV4QueryAuth, HmacV1QueryAuth). The OWS4 and OSS dialects, and V2 with x-amz-date, have no client
in botocore: for those a small signer below follows the published AWS rules with the dialect's words; it
is checked against botocore on AWS4 and V2 requests before it is used.
"""

import calendar
import datetime
import hashlib
import hmac
import sys
from base64 import b64encode
from unittest import mock
from urllib.parse import quote, unquote, urlsplit

from botocore.auth import HmacV1Auth, HmacV1QueryAuth, S3SigV4Auth, S3SigV4QueryAuth, SigV4Auth
from botocore.awsrequest import AWSRequest
from botocore.credentials import Credentials
from botocore.utils import percent_encode

KEY = 'AKIAIOSFODNN7EXAMPLE'
SECRET = 'wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY'
# A second pair with the characters a secret may hold.
KEY2 = 'ORBKEY2+test'
SECRET2 = 'a+b/c=d~e%f g'
REGION = 'us-east-1'

NOW = datetime.datetime(2026, 3, 14, 12, 0, 0)
NOW_EPOCH = calendar.timegm(NOW.timetuple())
HTTP_DATE = 'Sat, 14 Mar 2026 12:00:00 GMT'
ISO = '20260314T120000Z'
EXPIRES = 3600

CANONICAL_LIMIT = 16384
LIST_LIMIT = 1024  # scope and signed header list, including the NUL

rows = []


class FixedDatetime(datetime.datetime):
    @classmethod
    def utcnow(cls):
        return cls(NOW.year, NOW.month, NOW.day, NOW.hour, NOW.minute, NOW.second)


class FixedHmacV1(HmacV1Auth):
    def _get_date(self):
        return HTTP_DATE


class FixedHmacV1Query(HmacV1QueryAuth):
    def _get_date(self):
        return str(NOW_EPOCH + self._expires)


def head_of(req, extra=()):
    split = urlsplit(req.url)
    target = split.path or '/'
    if split.query:
        target += '?' + split.query
    lines = [f'{req.method} {target} HTTP/1.1']
    for k, v in list(req.headers.items()) + list(extra):
        if isinstance(v, bytes):
            v = v.decode()
        lines.append(f'{k}: {v}')
    return '\r\n'.join(lines) + '\r\n\r\n'


def url_of(host, path, query=''):
    return f'http://{host}{path}' + (f'?{query}' if query else '')


def sigv4(req, auth_cls=S3SigV4Auth, key=KEY, secret=SECRET, region=REGION):
    captured = {}

    class Capturing(auth_cls):
        def canonical_request(self, request):
            captured['cr'] = super().canonical_request(request)
            return captured['cr']

    with mock.patch.object(datetime, 'datetime', FixedDatetime):
        Capturing(Credentials(key, secret), 's3', region).add_auth(req)
    auth = req.headers['Authorization']
    sig = auth.rsplit('Signature=', 1)[1]
    return sig, captured['cr']


def add(name, head, signature, expect='0', now=NOW_EPOCH, secret=SECRET, key=KEY, style=1):
    rows.append(dict(name=name, head=head, signature=signature, expect=expect, now=now, secret=secret, key=key,
                     style=style))


def request(method, url, headers=(), data=None):
    req = AWSRequest(method=method, url=url, data=data)
    for k, v in headers:
        req.headers[k] = v  # repeated names stay repeated
    return req


def v4(name, method, host, path, query='', headers=(), data=None, style=1, **kw):
    req = request(method, url_of(host, path, query), [('Host', host)] + list(headers), data)
    sig, cr = sigv4(req, **kw)
    add(name, head_of(req), sig, style=style, key=kw.get('key', KEY), secret=kw.get('secret', SECRET))
    return req, sig, cr


def v2(name, method, host, path, query='', headers=(), style=1, auth_path=None, key=KEY, secret=SECRET):
    req = request(method, url_of(host, path, query), [('Host', host)] + list(headers))
    req.auth_path = auth_path
    FixedHmacV1(Credentials(key, secret)).add_auth(req)
    sig = req.headers['Authorization'].split(':', 1)[1]
    add(name, head_of(req), sig, style=style, key=key, secret=secret)
    return req, sig


def presign_v4(name, method, host, path, query='', headers=(), style=1, expires=EXPIRES):
    req = request(method, url_of(host, path, query), [('Host', host)] + list(headers))
    with mock.patch.object(datetime, 'datetime', FixedDatetime):
        S3SigV4QueryAuth(Credentials(KEY, SECRET), 's3', REGION, expires=expires).add_auth(req)
    sig = req.url.rsplit('X-Amz-Signature=', 1)[1]
    add(name, head_of(req), sig, style=style)
    return req, sig


def presign_v2(name, method, host, path, query='', headers=(), style=1, auth_path=None, expires=EXPIRES):
    req = request(method, url_of(host, path, query), [('Host', host)] + list(headers))
    req.auth_path = auth_path
    FixedHmacV1Query(Credentials(KEY, SECRET), expires=expires).add_auth(req)
    sig = req.url.split('Signature=', 1)[1].split('&', 1)[0]
    for h in [h for h in req.headers.keys() if h.lower() != 'host']:
        del req.headers[h]  # a presigned URL travels without the signer's headers
    add(name, head_of(req), sig, style=style)
    return req, sig


# ---- the small signer for what botocore does not sign ----

def aws_encode(s, slash):
    return quote(s, safe='-_.~' + ('/' if slash else ''))


def canonical(method, path, query, headers, payload, signed=None):
    cpath = aws_encode(unquote(path), True) or '/'
    pairs = []
    for piece in [p for p in query.split('&') if p]:
        k, _, v = piece.partition('=')
        pairs.append((aws_encode(unquote(k), False), aws_encode(unquote(v), False)))
    cquery = '&'.join(f'{k}={v}' for k, v in sorted(pairs))
    names = sorted(set(k.lower() for k, _ in headers)) if signed is None else signed
    lines = []
    for n in names:
        vals = [' '.join(v.split()) for k, v in headers if k.lower() == n]
        lines.append(f'{n}:{",".join(vals)}')
    return '\n'.join([method, cpath, cquery, '\n'.join(lines) + '\n', ';'.join(names), payload]), names


def dialect_sign(words, secret, method, path, query, headers, payload, date, scope):
    algorithm, prefix = words
    cr, names = canonical(method, path, query, headers, payload)
    sts = '\n'.join([algorithm, date, scope, hashlib.sha256(cr.encode()).hexdigest()])
    k = (prefix + secret).encode()
    for part in scope.split('/'):
        k = hmac.new(k, part.encode(), hashlib.sha256).digest()
    return hmac.new(k, sts.encode(), hashlib.sha256).hexdigest(), names


def dialect_row(name, words, payload_header, date_header, date_value, path, query='', extra=(), key=KEY):
    host = 's3.example.com'
    payload = hashlib.sha256(b'').hexdigest()
    headers = [('Host', host), (date_header, date_value), (payload_header, payload)] + list(extra)
    scope = f'{ISO[:8]}/{REGION}/s3/{words[0].split("-")[0].lower()}_request'
    sig, names = dialect_sign(words, SECRET, 'GET', path, query, headers, payload, date_value, scope)
    auth = f'{words[0]} Credential={key}/{scope}, SignedHeaders={";".join(names)}, Signature={sig}'
    lines = [f'GET {path}' + (f'?{query}' if query else '') + ' HTTP/1.1'] + [f'{k}: {v}' for k, v in headers]
    lines.append(f'Authorization: {auth}')
    add(name, '\r\n'.join(lines) + '\r\n\r\n', sig, key=key)


def v2_sign(secret, sts):
    return b64encode(hmac.new(secret.encode(), sts.encode(), hashlib.sha1).digest()).decode()


def self_check():
    """The small signers give botocore's signatures where botocore signs too."""
    host = 'bucket.s3.example.com'
    query = 'prefix=a%20b%2Bc&delimiter=%2F&uploads'
    req = request('GET', url_of(host, '/dir/na%C3%AFve%20file', query), [('Host', host), ('X-Amz-Meta-A', ' x  y ')])
    sig, _ = sigv4(req)
    headers = [(k, v) for k, v in req.headers.items() if k != 'Authorization']
    mine, _ = dialect_sign(('AWS4-HMAC-SHA256', 'AWS4'), SECRET, 'GET', '/dir/na%C3%AFve%20file', query, headers,
                           req.headers['X-Amz-Content-SHA256'], ISO, f'{ISO[:8]}/{REGION}/s3/aws4_request')
    assert mine == sig, (mine, sig)

    req = request('PUT', url_of(host, '/k'), [('Host', host), ('Content-Type', 'text/plain'), ('x-amz-acl', 'private')])
    FixedHmacV1(Credentials(KEY, SECRET)).add_auth(req)
    sts = f'PUT\n\ntext/plain\n{HTTP_DATE}\nx-amz-acl:private\n/k'
    assert v2_sign(SECRET, sts) == req.headers['Authorization'].split(':', 1)[1]


def fit(build, measure, target, start):
    """The argument n for which measure(build(n)) equals target; the measure grows by one per step of n."""
    n = start
    for _ in range(8):
        got = measure(build(n))
        if got == target:
            return n
        n += target - got
    raise SystemExit(f'cannot fit {target}')


def main():
    self_check()
    H = 's3.example.com'
    VH = 'photos.s3.example.com'
    enc = lambda key: percent_encode(key, safe='/~')  # how botocore puts a key in the path
    qenc = percent_encode  # and a query name or value: only A-Z a-z 0-9 - . _ ~ stay

    # ---- V4, Authorization header ----
    v4('V4PathStyleGet', 'GET', H, '/photos/2026/a.jpg')
    v4('V4VirtualHostRange', 'GET', VH, '/2026/a.jpg', headers=[('Range', 'bytes=0-99')], style=2)
    v4('V4ListBucketsRoot', 'GET', H, '/')
    v4('V4KeyReservedCharacters', 'GET', H, '/photos/' + enc("a b+c~d%e$f&g=h,i;j:k@l'(m)*!.txt"))
    v4('V4KeyUnicode', 'GET', VH, '/' + enc('naïve/日本語/файл €.txt'), style=2)
    v4('V4KeyDoubleSlashAndDot', 'GET', H, '/photos/a//b/./c/../d')
    v4('V4QuerySpacesPlusTildePercentSlash', 'GET', H, '/photos',
       'prefix=' + qenc('a b+c~d%e/f') + '&delimiter=%2F&max-keys=10&encoding-type=url')
    v4('V4QueryUnicodeAndOddNames', 'GET', H, '/photos',
       'prefix=' + qenc('日本/ü') + '&' + qenc('a b') + '=1&' + qenc('~k+') + '=' + qenc('v=w&x'))
    v4('V4QueryWithoutValue', 'POST', H, '/photos/big.bin', 'uploads')
    v4('V4QueryRepeatedNames', 'GET', H, '/photos', 'b=2&a=1&a=0&c=')
    v4('V4PutBodyAndHeaders', 'PUT', H, '/photos/doc.txt', data=b'hello, world\n',
       headers=[('Content-Type', 'text/plain'), ('Content-Length', '13'), ('x-amz-meta-note', '  two   inner  runs '),
                ('x-amz-meta-tab', 'a\t \tb'), ('x-amz-storage-class', 'STANDARD')])
    v4('V4RepeatedHeaderJoined', 'PUT', H, '/photos/r.txt', data=b'',
       headers=[('x-amz-meta-dup', 'one'), ('X-Amz-Meta-Dup', 'two')])
    v4('V4DateHeaderInsteadOfAmzDate', 'GET', H, '/photos/a.jpg', headers=[('Date', HTTP_DATE)])
    v4('V4ConnectionHeaderSigned', 'GET', H, '/photos/a.jpg', headers=[('Connection', 'keep-alive')])
    v4('V4UnsignedHeadersBesideSigned', 'GET', H, '/photos/a.jpg', headers=[('User-Agent', 'aws-cli/2 botocore')])
    v4('V4SecretWithOddCharacters', 'GET', H, '/photos/a.jpg', key=KEY2, secret=SECRET2)
    v4('V4CopySource', 'PUT', H, '/photos/copy.jpg', data=b'',
       headers=[('x-amz-copy-source', '/photos/' + enc('naïve b+c.jpg'))])

    # UNSIGNED-PAYLOAD over TLS, as botocore sends streaming uploads.
    req = request('PUT', f'https://{H}/photos/stream.bin', [('Host', H), ('Content-MD5', '1B2M2Y8AsgTpgAmY7PhCfg==')])
    req.context['payload_signing_enabled'] = False
    sig, _ = sigv4(req)
    add('V4UnsignedPayloadOverTls', head_of(req), sig)

    # Chunk-signed and trailer bodies: the header signature is the seed, with the literal as payload hash.
    for name, literal in [('V4StreamingSeed', 'STREAMING-AWS4-HMAC-SHA256-PAYLOAD'),
                          ('V4StreamingUnsignedTrailer', 'STREAMING-UNSIGNED-PAYLOAD-TRAILER'),
                          ('V4StreamingSignedTrailer', 'STREAMING-AWS4-HMAC-SHA256-PAYLOAD-TRAILER')]:
        req = request('PUT', url_of(H, '/photos/chunked.bin'),
                      [('Host', H), ('X-Amz-Content-SHA256', literal), ('Content-Encoding', 'aws-chunked'),
                       ('x-amz-decoded-content-length', '66560')])
        sig, _ = sigv4(req, auth_cls=SigV4Auth)
        add(name, head_of(req), sig)

    # The clock: 15 minutes either way pass, one second more does not.
    req, sig, _ = v4('V4SkewLateBoundary', 'GET', H, '/photos/t.jpg')
    rows[-1]['now'] = NOW_EPOCH + 900
    add('V4SkewLateOver', head_of(req), sig, 'ORBS3_S3_REQUEST_TIME_TOO_SKEWED', now=NOW_EPOCH + 901)
    add('V4SkewEarlyBoundary', head_of(req), sig, now=NOW_EPOCH - 900)
    add('V4SkewEarlyOver', head_of(req), sig, 'ORBS3_S3_REQUEST_TIME_TOO_SKEWED', now=NOW_EPOCH - 901)

    # ---- bounds: at the bound passes, one byte over fails ----
    for n, expect in [(47, '0'), (48, 'ORBS3_S3_AUTH_HEADER_MALFORMED')]:
        v4(f'V4KeyId{n}Bytes', 'GET', H, '/photos/a.jpg', key='K' * n)
        rows[-1]['expect'] = expect
    for size, expect in [(LIST_LIMIT - 1, '0'), (LIST_LIMIT, 'ORBS3_S3_SIGNATURE_DOES_NOT_MATCH')]:
        region = 'r' * (size - len(f'{ISO[:8]}//s3/aws4_request'))
        v4(f'V4Scope{size}Bytes', 'GET', H, '/photos/a.jpg', region=region)
        rows[-1]['expect'] = expect
    for size, expect in [(LIST_LIMIT - 1, '0'), (LIST_LIMIT, 'ORBS3_S3_SIGNATURE_DOES_NOT_MATCH')]:
        def build(n):
            r = request('GET', url_of(H, '/photos/a.jpg'), [('Host', H), ('x-amz-meta-' + 'h' * n, 'v')])
            sigv4(r)
            return r
        measure = lambda r: len(r.headers['Authorization'].split('SignedHeaders=')[1].split(',')[0])
        req = build(fit(build, measure, size, 900))
        add(f'V4SignedHeaderList{size}Bytes', head_of(req), req.headers['Authorization'].rsplit('=', 1)[1], expect)
    for size, expect in [(CANONICAL_LIMIT, '0'), (CANONICAL_LIMIT + 1, 'ORBS3_S3_SIGNATURE_DOES_NOT_MATCH')]:
        def build(n):
            r = request('GET', url_of(H, '/photos/a.jpg'), [('Host', H), ('x-amz-meta-pad', 'p' * n)])
            r.cr = sigv4(r)[1]
            return r
        req = build(fit(build, lambda r: len(r.cr), size, 15000))
        add(f'V4CanonicalRequest{size}Bytes', head_of(req), req.headers['Authorization'].rsplit('=', 1)[1], expect)
    for size, expect in [(64, '0'), (65, 'ORBS3_S3_SIGNATURE_DOES_NOT_MATCH')]:
        req = request('GET', url_of(H, '/photos/a.jpg'), [('Host', H), ('X-Amz-Content-SHA256', 'f' * size)])
        sig, _ = sigv4(req, auth_cls=SigV4Auth)
        add(f'V4PayloadHash{size}Bytes', head_of(req), sig, expect)

    # ---- the OWS4 and OSS dialects ----
    dialect_row('Ows4DateHeader', ('OWS4-HMAC-SHA256', 'OWS4'), 'x-orb-content-sha256', 'Date', HTTP_DATE,
                '/photos/' + enc('a b~c.jpg'), 'versionId=' + qenc('v+1/2'))
    dialect_row('OssDateHeader', ('OSS-HMAC-SHA256', 'OSS'), 'x-oss-content-sha256', 'x-oss-date', ISO,
                '/photos/' + enc('ü.jpg'), 'acl')

    # ---- V2, Authorization header ----
    v2('V2PathStyleGet', 'GET', H, '/photos/2026/a.jpg')
    v2('V2VirtualHostGet', 'GET', VH, '/2026/a.jpg', style=2, auth_path='/photos/2026/a.jpg')
    v2('V2VirtualHostBucketRoot', 'GET', VH, '/', 'acl', style=2, auth_path='/photos/')
    # botocore names a path-style bucket "/photos/" while it sends "/photos".
    v2('V2PathStyleBucketSignedWithSlash', 'GET', H, '/photos', 'prefix=a%20b&encoding-type=url',
       auth_path='/photos/')
    v2('V2PathStyleBucketSignedAsSent', 'GET', H, '/photos', 'prefix=a')
    # ... and a second-version listing "/photos?list-type=2", the parameter of its request template.
    v2('V2ListTypeInTheResource', 'GET', H, '/photos', 'list-type=2&prefix=a', auth_path='/photos?list-type=2')
    v2('V2ListTypeLeftOut', 'GET', H, '/photos/', 'list-type=2&prefix=a')
    # A sub-resource of the template ("/photos?acl") is written behind the path, and the sub-resources of the
    # query follow: "/photos?acl?acl".
    v2('V2SubResourceOfTheTemplateTwice', 'GET', H, '/photos', 'acl', auth_path='/photos?acl')
    v2('V2ObjectTaggingTemplateTwice', 'PUT', H, '/photos/a.jpg', 'tagging&versionId=v1',
       auth_path='/photos/a.jpg?tagging')
    v2('V2VirtualHostListTypeWithoutSlash', 'GET', VH, '/', 'list-type=2&prefix=a', style=2,
       auth_path='/photos?list-type=2')
    v2('V2PutWithAmzHeaders', 'PUT', H, '/photos/doc.txt',
       headers=[('Content-MD5', 'XrY7u+Ae7tCTyyK7j1rNww=='), ('Content-Type', 'text/plain'),
                ('x-amz-acl', 'public-read'), ('X-Amz-Meta-Zeta', ' last '), ('x-amz-meta-alpha', 'one'),
                ('X-AMZ-META-ALPHA', 'two')])
    v2('V2SubResourcesSortedAndDecoded', 'GET', H, '/photos/a.jpg',
       'versionId=abc%2Bdef%2F1&acl&response-content-type=text%2Fplain%3B%20charset%3Dutf-8&prefix=not-signed')
    v2('V2UploadPart', 'PUT', H, '/photos/big.bin', 'partNumber=2&uploadId=' + qenc('up/load+id'))
    v2('V2KeyUnicode', 'GET', H, '/photos/' + enc('naïve/日本語 b+c.txt'))
    v2('V2SecretWithOddCharacters', 'GET', H, '/photos/a.jpg', key=KEY2, secret=SECRET2)

    # x-amz-date takes the place of Date, whose line then stays empty (botocore does not send it for V2).
    sts = f'GET\n\n\n\nx-amz-date:{HTTP_DATE}\n/photos/a.jpg'
    sig = v2_sign(SECRET, sts)
    add('V2AmzDateEmptiesDateLine',
        f'GET /photos/a.jpg HTTP/1.1\r\nHost: {H}\r\nDate: Thu, 01 Jan 2026 00:00:00 GMT\r\n'
        f'x-amz-date: {HTTP_DATE}\r\nAuthorization: AWS {KEY}:{sig}\r\n\r\n', sig)

    req, sig = v2('V2SkewLateBoundary', 'GET', H, '/photos/t.jpg')
    rows[-1]['now'] = NOW_EPOCH + 900
    add('V2SkewLateOver', head_of(req), sig, 'ORBS3_S3_REQUEST_TIME_TOO_SKEWED', now=NOW_EPOCH + 901)
    add('V2SkewEarlyOver', head_of(req), sig, 'ORBS3_S3_REQUEST_TIME_TOO_SKEWED', now=NOW_EPOCH - 901)

    # ---- presigned V4 ----
    req, sig = presign_v4('PresignedV4Get', 'GET', H, '/photos/a.jpg')
    add('PresignedV4LastSecond', head_of(req), sig, now=NOW_EPOCH + EXPIRES)
    add('PresignedV4Expired', head_of(req), sig, 'ORBS3_S3_ACCESS_DENIED', now=NOW_EPOCH + EXPIRES + 1)
    add('PresignedV4SignedAheadWithinSkew', head_of(req), sig, now=NOW_EPOCH - 900)
    add('PresignedV4NotYetValid', head_of(req), sig, 'ORBS3_S3_ACCESS_DENIED', now=NOW_EPOCH - 901)
    presign_v4('PresignedV4VirtualHostUnicode', 'GET', VH, '/' + enc('naïve/日本 b+c~d.txt'),
               'response-content-disposition=' + qenc('attachment; filename="a b.txt"'), style=2)
    presign_v4('PresignedV4Put', 'PUT', H, '/photos/up.bin')
    presign_v4('PresignedV4WeekLong', 'GET', H, '/photos/a.jpg', expires=604800)
    presign_v4('PresignedV4OverAWeek', 'GET', H, '/photos/a.jpg', expires=604801)
    rows[-1]['expect'] = 'ORBS3_S3_AUTH_QUERY_MALFORMED'

    # ---- presigned V2 ----
    req, sig = presign_v2('PresignedV2Get', 'GET', H, '/photos/a.jpg')
    add('PresignedV2LastSecond', head_of(req), sig, now=NOW_EPOCH + EXPIRES)
    add('PresignedV2Expired', head_of(req), sig, 'ORBS3_S3_ACCESS_DENIED', now=NOW_EPOCH + EXPIRES + 1)
    presign_v2('PresignedV2SubResource', 'GET', VH, '/' + enc('a b+c.txt'),
               'response-content-type=' + qenc('text/plain'), style=2, auth_path='/photos/' + enc('a b+c.txt'))

    print_header()


def c_string(s):
    out = []
    for b in s.encode():
        c = chr(b)
        if c == '\\' or c == '"':
            out.append('\\' + c)
        elif c == '\r':
            out.append('\\r')
        elif c == '\n':
            out.append('\\n')
        elif c == '\t':
            out.append('\\t')
        elif 32 <= b < 127:
            out.append(c)
        else:
            out.append('\\%03o' % b)  # octal: never runs on into the next character
    return '"' + ''.join(out) + '"'


def print_header():
    w = sys.stdout.write
    w('// Generated by tests/unit/s3/make_signature_vectors.py with python3-botocore; do not edit, rerun it.\n')
    w('// Each request was signed by botocore (S3SigV4Auth, HmacV1Auth, S3SigV4QueryAuth, HmacV1QueryAuth), or\n')
    w('// for the OWS4 and OSS dialects and V2 with x-amz-date by the script\'s own signer, checked against\n')
    w('// botocore first. Clock: 2026-03-14T12:00:00Z.\n')
    w('#pragma once\n\n#include <cstdint>\n\n#include "s3/orbs3_s3_errors.h"\n\n')
    w('struct signature_vector_t {\n')
    w('    const char* name;\n    const char* head;       // the request head as sent\n')
    w('    const char* key;        // the access key it names\n    const char* secret;\n')
    w('    int64_t now;            // the clock of the check\n')
    w('    uint32_t host_style;    // ORBS3_HOST_STYLE_PATH (1) or _VIRTUAL (2)\n')
    w('    const char* signature;  // as it stands in the head\n    uint32_t expect;        // 0 or the status\n};\n\n')
    w('inline constexpr signature_vector_t kSignatureVectors[] = {\n')
    for r in rows:
        w(f'    {{{c_string(r["name"])},\n     {c_string(r["head"])},\n')
        w(f'     {c_string(r["key"])}, {c_string(r["secret"])}, {r["now"]}, {r["style"]}, {c_string(r["signature"])}, '
          f'{r["expect"]}}},\n')
    w('};\n')


if __name__ == '__main__':
    main()
