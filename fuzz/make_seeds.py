#!/usr/bin/env python3
"""Writes the seed inputs of the fuzz targets (fuzz/seeds/<target>/) from the byte layouts
of values, message lists and parameter lists, valid ones and malformed ones."""
import os
import struct
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))


def le32(v):
    return struct.pack('<i', v)


def hexb(text):
    return bytes.fromhex(text)


def long_str(s):
    b = s.encode() if isinstance(s, str) else s
    return le32(len(b)) + b


def f64(d):
    return struct.pack('<d', d)


VARIANTS = {
    'integer': hexb('03000000 01000000'),
    'string': hexb('00010000 03000000 616263'),
    'empty_string': hexb('00010000 00000000'),
    'boolean': hexb('0B000000 01'),
    'int64_negative': hexb('14000000 02000000 2D35'),
    'int64_big': hexb('14000000') + long_str('1099511627776'),
    'currency': hexb('06000000 983A000000000000'),
    'double': hexb('05000000') + f64(0.5),
    'single_code': hexb('04000000') + f64(0.25),
    'decimal_code': hexb('0E000000') + f64(3.0),
    'date': hexb('07000000') + f64(43831.5),
    'empty': hexb('00000000'),
    'null': hexb('01000000'),
    'shortint': hexb('10000000 FFFF'),
    'byte': hexb('11000000 C8'),
    'word': hexb('12000000 FFFF0000'),
    'longword': hexb('13000000 FFFFFFFF'),
    'wide': hexb('08000000 04000000 6800E900'),
    'wide_odd': hexb('08000000 03000000 6800E9'),
    'strarg': hexb('48000000 04000000 61006200'),
    'bcd': hexb('0F010000 0201 15') + bytes(31),
    'byte_array_empty': hexb('11200000 00000000'),
    'byte_array': hexb('11200000 03000000 010203'),
    'array': hexb('0C200000 01000000 02000000 03000000 07000000 00010000 01000000 78'),
    'array_nested': hexb('0C200000 00000000 00000000') * 3 + hexb('03000000 2A000000'),
    'array_reversed': hexb('0C200000 05000000 03000000'),
    'array_huge': hexb('0C200000 00000080 FFFFFF7F'),
    'sql_timestamp': hexb('10010000'),
    'byref': hexb('03400000'),
    'string_short': hexb('00010000 10000000 61'),
    'bad_int64': hexb('14000000') + long_str('12a'),
}


def entry(ident, name, kind, payload):
    return le32(ident) + long_str(name) + bytes([kind]) + payload


def sized(data):
    return le32(len(data)) + data


def body(count, entries):
    return bytes(24) + le32(count) + entries


def saved(b, compressed=False, tail=b'', crypt=False):
    stored = zlib.compress(b, 1) if compressed else b
    raw_tail = zlib.compress(tail, 1) if compressed and tail else tail
    header = le32(0) + hexb('D69EFF00') + bytes([int(compressed), int(crypt)]) + bytes(14)
    return header + le32(len(stored)) + stored + raw_tail


PARAMS_USER = hexb('01000000 00 04000000 55534552 00000000 01 00010000 01000000 78')
FILE_BODY = body(2, entry(0, 'RESULT', 1, sized(b'\x01')) + entry(1, 'FILE', 7, long_str('a.txt')))

LISTS = {
    'empty': saved(body(0, b'')),
    'integer_id': saved(body(1, entry(0, 'ID', 2, sized(le32(5))))),
    'compressed_empty': saved(body(0, b''), compressed=True),
    'pointer': saved(body(1, entry(3, 'P', 10, hexb('78563412')))),
    'file_plain': saved(FILE_BODY, tail=bytes(range(256))),
    'file_compressed': saved(FILE_BODY, compressed=True, tail=b'contents ' * 50),
    'files_several': saved(body(2, entry(0, 'F1', 7, long_str('one')) + entry(1, 'F2', 7, long_str('two'))),
                           tail=b'\x01\x02\x03'),
    'all_kinds': saved(body(7, entry(0, 'B', 1, sized(b'\x01')) + entry(1, 'I', 2, sized(le32(-7)))
                            + entry(2, 'S', 3, long_str('text')) + entry(3, 'Y', 5, sized(b'\x01\x02'))
                            + entry(4, 'T', 6, sized(b'\x0a\x0b')) + entry(5, 'L', 8, sized(bytes(8)))
                            + entry(6, 'V', 11, sized(VARIANTS['array'])))),
    'request': saved(body(4, entry(0, 'ID', 2, sized(le32(1))) + entry(1, 'TYPE', 3, long_str('BOEXEC'))
                          + entry(2, 'BONAME', 3, long_str('Get_ClientVersion'))
                          + entry(3, 'PARAMS', 5, sized(PARAMS_USER)))),
    'crypt_flag': saved(body(1, entry(0, 'ID', 2, sized(le32(5)))), crypt=True),
    'first_word_one': le32(1) + bytes(60),
    'wrong_signature': le32(0) + hexb('D79EFF00') + bytes(50),
    'body_too_long': le32(0) + hexb('D69EFF00') + bytes(16) + le32(100) + bytes(28),
    'count_huge': saved(body(0x7FFFFFFF, bytes(13))),
    'size_negative': saved(body(1, entry(0, 'B', 5, le32(-4)))),
    'compressed_garbage': le32(0) + hexb('D69EFF00') + b'\x01' + bytes(15) + le32(4) + hexb('01020304'),
}

PARAMS = {
    'user': PARAMS_USER,
    'empty': le32(0),
    'extended': le32(-1) + le32(2) + hexb('07 01000000 41 10000000 02 05 03000000 09000000')
                + hexb('00 01000000 42 00000000 01 00 01000000'),
    'negative_marker': le32(-7) + le32(0),
    'count_beyond': le32(1000000) + hexb('00 01000000 41 00000000 01 01000000'),
    'name_negative': le32(1) + hexb('00 FFFFFFFF'),
    'value_array': le32(1) + hexb('00 01000000 41 00000000 01') + VARIANTS['array'],
}


def frame(payload):
    return le32(len(payload) + 4) + payload


def request(entries, compressed=False):
    data = b''.join(entry(i, name, kind, value) for i, (name, kind, value) in enumerate(entries))
    return frame(saved(body(len(entries), data), compressed=compressed))


def text(value):
    return long_str(value)


def number(value):
    return sized(le32(value))


PING = frame(le32(13) + le32(6) + b'^PING^')
LOGIN = request([('ID', 2, number(1)), ('TYPE', 3, text('LOGIN')), ('USERNAME', 3, text('u')),
                 ('PASSWORD', 3, text('p'))])
PARAMS_LUMOX = le32(1) + b'\x00' + long_str('USER') + bytes(4) + b'\x01' + hexb('00010000') + long_str('LUMOX')
VERSION = request([('ID', 2, number(2)), ('TYPE', 3, text('BOEXEC')),
                   ('BONAME', 3, text('Get_ClientVersion')), ('PARAMS', 5, sized(PARAMS_LUMOX))])


def file_command(ident, command, *extra):
    return request([('ID', 2, number(ident)), ('TYPE', 3, text('#FILESERV')),
                    ('COMMAND', 3, text(command))] + list(extra))


OPEN = file_command(3, 'FLE_OPEN', ('FLE_NAME', 3, text('LUMOX.EXE')), ('FLE_MODE', 2, number(64)))
SERVER = {
    'ping': PING,
    'login': LOGIN,
    'login_compressed': request([('ID', 2, number(1)), ('TYPE', 3, text('LOGIN')),
                                 ('USERNAME', 3, text('u'))], compressed=True),
    'login_version': LOGIN + VERSION,
    'version_before_login': VERSION,
    'login_open': LOGIN + OPEN,
    'login_file_commands': LOGIN + OPEN + file_command(4, 'FLE_SIZE', ('FLE_ALIAS', 3, text('0' * 32)))
                           + file_command(5, 'FLE_POS', ('FLE_ALIAS', 3, text('0' * 32)), ('DATA', 2, number(10)))
                           + file_command(6, 'FLE_NEXT', ('FLE_ALIAS', 3, text('0' * 32)), ('FLE_PSIZE', 2, number(4096)))
                           + file_command(7, 'FLE_CLOSE', ('FLE_ALIAS', 3, text('0' * 32))),
    'login_bad_name': LOGIN + file_command(3, 'FLE_OPEN', ('FLE_NAME', 3, text('../a.txt'))),
    'ping_login_ping': PING + LOGIN + PING,
    'bad_prefix': le32(2) + bytes(8),
}


def write(target, seeds):
    folder = os.path.join(HERE, 'seeds', target)
    os.makedirs(folder, exist_ok=True)
    for name, data in seeds.items():
        with open(os.path.join(folder, name), 'wb') as f:
            f.write(data)


write('fuzz_read_variant', VARIANTS)
write('fuzz_list_load', LISTS)
write('fuzz_params_load', PARAMS)
write('fuzz_server_dispatch', SERVER)
