#!/usr/bin/env python3
"""Generates the interface records from schema/interface.records.

    gen_records.py <schema> <out-dir>            the library's headers and tables
    gen_records.py --samples <schema> <out-dir>  test samples and the bytes an
                                                 independent JSON writer (Python's
                                                 json module) makes of them

The library output: include/varn/{values,event_kind,events,call_kind,calls}.hpp
and src/records_tables.cpp. The C++ side has one generic writer driven by the
field tables emitted here; nothing per record is written by hand.
"""
import json
import re
import sys
from pathlib import Path

SCALARS = {
    'string': 'std::string', 'bool': 'uint8_t', 'flag': 'uint8_t', 'u8': 'uint8_t',
    'u16': 'uint16_t', 'u32': 'uint32_t', 'u64': 'uint64_t', 'i32': 'int32_t', 'i64': 'int64_t',
    'id': 'VarnId', 'hash': 'varn_base::Hash', 'hash2': 'std::array<varn_base::Hash, 2>',
    'address': 'varn_base::Address', 'bytes': 'std::vector<uint8_t>', 'u8x16': 'std::array<uint8_t, 16>',
    'metadata': 'VarnMetadata',
}
FIELD_TYPE = {
    'string': 'String', 'bool': 'Bool', 'flag': 'U8', 'u8': 'U8', 'u16': 'U16', 'u32': 'U32',
    'u64': 'U64', 'i32': 'I32', 'i64': 'I64', 'id': 'Id', 'hash': 'Hash', 'hash2': 'HashPair',
    'address': 'Address', 'bytes': 'Bytes', 'u8x16': 'ByteArray16', 'metadata': 'Metadata',
}
CPP_KEYWORDS = {'delete', 'new', 'default', 'class', 'struct', 'private', 'public', 'register', 'int',
                'char', 'switch', 'case', 'for', 'while', 'do', 'if', 'else', 'return', 'template',
                'this', 'true', 'false', 'union', 'operator', 'export', 'module', 'namespace'}


class Schema:
    def __init__(self, text):
        self.enums = {}      # name -> (names, other)
        self.records = {}    # name -> dict(kind, fields, header)
        self.order = []      # record names in schema order
        self.events = []     # (number, tag, record)
        self.calls = []      # (number, variant, call_name, record)
        cur = None
        for lineno, raw in enumerate(text.split('\n'), 1):
            line = raw.split('#', 1)[0].rstrip()
            if not line:
                continue
            try:
                if line.startswith('  '):
                    key, rest = line.strip().split(':', 1)
                    rest = rest.strip()
                    defaulted = rest.endswith(' defaulted')
                    if defaulted:
                        rest = rest[: -len(' defaulted')].strip()
                    default = None
                    if '=' in rest:
                        rest, default = (p.strip() for p in rest.split('=', 1))
                    assert cur is not None, 'field outside a record'
                    assert key not in CPP_KEYWORDS, f'key {key} is a C++ keyword'
                    assert all(f[0] != key for f in cur['fields']), f'duplicate key {key}'
                    cur['fields'].append((key, rest, default))
                    if defaulted:
                        cur['defaulted'].add(key)
                    continue
                words = line.split()
                head = words[0]
                if head == 'enum':
                    name, rest = line[5:].split(':', 1)
                    other = None
                    if ';' in rest:
                        rest, o = rest.split(';', 1)
                        other = o.split(':', 1)[1].strip()
                    names = rest.split()
                    assert other is None or other in names
                    self.enums[name.strip()] = (names, other)
                    cur = None
                    continue
                if head in ('record', 'options'):
                    cur = self._add(words[1], head, None)
                elif head == 'extern':
                    cur = self._add(words[1], 'extern', words[2])
                elif head == 'event':
                    number, tag = int(words[1]), words[2]
                    assert number == len(self.events), f'event {number} out of order'
                    cur = self._add('Varn' + tag[0].upper() + tag[1:] + 'EventData', 'event', None)
                    cur['number'] = number
                    self.events.append((number, tag, cur['name']))
                elif head == 'call':
                    number, variant = int(words[1]), words[2]
                    assert number == len(self.calls), f'call {number} out of order'
                    call_name = words[3] if len(words) > 3 else ''
                    cur = self._add('Varn' + variant + 'Args', 'call', None)
                    cur['number'] = number
                    self.calls.append((number, variant, call_name, cur['name']))
                else:
                    raise AssertionError(f'unknown item {head}')
            except Exception as e:  # noqa: BLE001
                sys.exit(f'schema line {lineno}: {e}')
        for rec in self.records.values():
            for key, ty, _ in rec['fields']:
                self.check_type(ty, rec['name'])

    def _add(self, name, kind, header):
        assert name not in self.records, f'record {name} twice'
        rec = {'name': name, 'kind': kind, 'fields': [], 'header': header, 'defaulted': set()}
        self.records[name] = rec
        self.order.append(name)
        return rec

    def check_type(self, ty, where):
        m = re.fullmatch(r'list<(\w+)>', ty)
        if m:
            ty = m.group(1)
        if ty in SCALARS or ty in self.enums or ty in self.records:
            return
        sys.exit(f'{where}: unknown type {ty}')

    def deps(self, name):
        out = []
        for _, ty, _ in self.records[name]['fields']:
            m = re.fullmatch(r'list<(\w+)>', ty)
            t = m.group(1) if m else ty
            if t in self.records:
                out.append(t)
        return out

    def sorted_records(self, names):
        done, out = set(), []

        def visit(n):
            if n in done:
                return
            done.add(n)
            for d in self.deps(n):
                visit(d)
            out.append(n)
        for n in names:
            visit(n)
        return out


def pascal(name):
    return name[0].upper() + name[1:]


def enumerator(name):
    return pascal(name)


def cpp_type(schema, ty):
    m = re.fullmatch(r'list<(\w+)>', ty)
    if m:
        return f'std::vector<{cpp_type(schema, m.group(1))}>'
    return SCALARS.get(ty, ty)


def init_of(schema, ty, default):
    if default is not None:
        return f' = {default}'
    if ty in ('bool', 'flag', 'u8', 'u16', 'u32', 'u64', 'i32', 'i64'):
        return ' = 0'
    if ty in schema.enums or ty in ('id', 'u8x16'):
        return '{}'
    return ''


HEADER = '// Generated from schema/interface.records by tools/gen_records.py. Do not edit.\n'


def struct_text(schema, rec, extra=''):
    lines = [f'struct {rec["name"]} {{']
    for key, ty, default in rec['fields']:
        lines.append(f'    {cpp_type(schema, ty)} {key}{init_of(schema, ty, default)};')
    if extra:
        lines.append(extra)
    lines.append(f'    friend bool operator==(const {rec["name"]}&, const {rec["name"]}&) = default;')
    lines.append('};')
    lines.append(f'const RecordInfo& describe(const {rec["name"]}&) noexcept;')
    return '\n'.join(lines)


def gen_library(schema, out):
    inc = out / 'include' / 'varn'
    src = out / 'src'
    inc.mkdir(parents=True, exist_ok=True)
    src.mkdir(parents=True, exist_ok=True)
    # values.hpp holds every record that is neither an event payload nor a
    # call's arguments; events.hpp and calls.hpp hold those.
    shared = [n for n in schema.order if schema.records[n]['kind'] in ('record', 'extern', 'options')]
    only_event, only_call = [], []

    # values.hpp: enumerations and the values both sides use.
    t = [HEADER, '#pragma once', '#include <array>', '#include <cstdint>', '#include <string>',
         '#include <vector>', '', '#include "varn/error_detail.hpp"', '#include "varn/metadata.hpp"',
         '#include "varn/record_info.hpp"', '#include "varn_base/hash.hpp"', '', 'namespace varn {', '']
    for name, (names, other) in schema.enums.items():
        body = ', '.join(f'{enumerator(n)} = {i}' for i, n in enumerate(names))
        t.append(f'enum class {name} : uint32_t {{ {body} }};')
        t.append(f'const EnumInfo& describe_enum({name}) noexcept;')
    t.append('')
    for n in schema.sorted_records(shared):
        rec = schema.records[n]
        if rec['kind'] == 'extern':
            t.append(f'const RecordInfo& describe(const {n}&) noexcept;  // declared in {rec["header"]}')
        else:
            t.append(struct_text(schema, rec))
        t.append('')
    t.append('}  // namespace varn')
    (inc / 'values.hpp').write_text('\n'.join(t) + '\n')

    # event_kind.hpp
    t = [HEADER, '#pragma once', '#include <cstdint>', '', 'namespace varn {', '',
         '// The kinds of engine events; each number is fixed.',
         'enum class VarnEventKind : uint32_t {']
    t += [f'    {pascal(tag)} = {n},' for n, tag, _ in schema.events]
    t += ['};', f'inline constexpr uint32_t kEventKindCount = {len(schema.events)};', '', '}  // namespace varn']
    (inc / 'event_kind.hpp').write_text('\n'.join(t) + '\n')

    # events.hpp
    t = [HEADER, '#pragma once', '#include "varn/event.hpp"', '#include "varn/values.hpp"', '',
         'namespace varn {', '']
    for n in schema.sorted_records(only_event + [r for _, _, r in schema.events]):
        if n in shared:
            continue
        rec = schema.records[n]
        extra = ''
        if rec['kind'] == 'event':
            extra = f'    static constexpr VarnEventKind kEventKind = VarnEventKind::{pascal(n[4:-9])};'
        t.append(struct_text(schema, rec, extra))
        t.append('')
    t.append('}  // namespace varn')
    (inc / 'events.hpp').write_text('\n'.join(t) + '\n')

    # call_kind.hpp
    t = [HEADER, '#pragma once', '#include <cstdint>', '', 'namespace varn {', '',
         '// The members of the call set; each number is fixed.',
         'enum class VarnCommandKind : uint8_t {']
    t += [f'    {v} = {n},' for n, v, _, _ in schema.calls]
    t += ['};', f'inline constexpr uint32_t kCommandKindCount = {len(schema.calls)};', '', '}  // namespace varn']
    (inc / 'call_kind.hpp').write_text('\n'.join(t) + '\n')

    # calls.hpp
    t = [HEADER, '#pragma once', '#include "varn/command.hpp"', '#include "varn/values.hpp"', '',
         'namespace varn {', '']
    for n in schema.sorted_records(only_call + [r for *_, r in schema.calls]):
        if n in shared:
            continue
        rec = schema.records[n]
        extra = ''
        if rec['kind'] == 'call':
            extra = f'    static constexpr VarnCommandKind kCommandKind = VarnCommandKind::{n[4:-4]};'
        t.append(struct_text(schema, rec, extra))
        t.append('')
    t.append('}  // namespace varn')
    (inc / 'calls.hpp').write_text('\n'.join(t) + '\n')

    # records_tables.cpp
    t = [HEADER, '#include <cstddef>', '#include <span>', '#include <string_view>', '#include <type_traits>', '',
         '#include "varn/calls.hpp"', '#include "varn/events.hpp"', '#include "varn/record_info.hpp"', '',
         'namespace varn {', 'namespace {', '',
         'template <class T>', 'void destroy_as(void* p) noexcept { delete static_cast<T*>(p); }',
         'template <class T>', 'void* create_as() { return new T(); }',
         'template <class T>', 'void* clone_as(const void* p) { return new T(*static_cast<const T*>(p)); }',
         'template <class T>',
         'bool equal_as(const void* a, const void* b) { return *static_cast<const T*>(a) == *static_cast<const T*>(b); }',
         'template <class T>', 'ListView list_of(const void* p) noexcept {',
         '    const auto& v = *static_cast<const std::vector<T>*>(p);',
         '    return {v.data(), v.size(), sizeof(T)};', '}',
         'template <class T>', 'void* push_of(void* p) { return &static_cast<std::vector<T>*>(p)->emplace_back(); }', '']
    for name, (names, other) in schema.enums.items():
        t.append(f'constexpr std::string_view kNames{name}[] = {{{", ".join(json.dumps(n) for n in names)}}};')
        o = -1 if other is None else names.index(other)
        t.append(f'constexpr EnumInfo kEnum{name}{{"{name}", kNames{name}, {o}}};')
    t.append('')
    all_recs = schema.sorted_records(schema.order)

    def elem_desc(ty):
        if ty in schema.enums:
            return 'FieldType::Enum', f'&kEnum{ty}'
        if ty in schema.records:
            return 'FieldType::Record', f'&kRecord{ty}'
        return f'FieldType::{FIELD_TYPE[ty]}', 'nullptr'

    for n in all_recs:
        rec = schema.records[n]
        fields = rec['fields']

        def dflt(key, rec=rec):
            return 'true' if key in rec['defaulted'] else 'false'
        t.append(f'static_assert(std::is_standard_layout_v<{n}>);')
        if rec['kind'] == 'extern':
            # A hand-declared record must hold exactly the schema's types.
            for key, ty, _ in fields:
                t.append(f'static_assert(std::is_same_v<decltype({n}::{key}), {cpp_type(schema, ty)}>);')
        if fields:
            t.append(f'constexpr FieldInfo kFields{n}[] = {{')
            for key, ty, _ in fields:
                m = re.fullmatch(r'list<(\w+)>', ty)
                if m:
                    et, info = elem_desc(m.group(1))
                    el = cpp_type(schema, m.group(1))
                    t.append(f'    {{"{key}", FieldType::List, {et}, offsetof({n}, {key}), {info}, '
                             f'&list_of<{el}>, &push_of<{el}>, {dflt(key)}}},')
                else:
                    et, info = elem_desc(ty)
                    t.append(f'    {{"{key}", {et}, FieldType::None, offsetof({n}, {key}), {info}, nullptr, nullptr, '
                             f'{dflt(key)}}},')
            t.append('};')
            order = sorted(range(len(fields)), key=lambda i: fields[i][0].encode())
            t.append(f'constexpr uint8_t kOrder{n}[] = {{{", ".join(map(str, order))}}};')
            t.append(f'constexpr RecordInfo kRecord{n}{{"{n}", kFields{n}, kOrder{n}}};')
        else:
            t.append(f'constexpr RecordInfo kRecord{n}{{"{n}", {{}}, {{}}}};')
    t.append('')
    t.append('}  // namespace')
    t.append('')
    for n in all_recs:
        t.append(f'const RecordInfo& describe(const {n}&) noexcept {{ return kRecord{n}; }}')
    for name in schema.enums:
        t.append(f'const EnumInfo& describe_enum({name}) noexcept {{ return kEnum{name}; }}')
    t.append('')
    t.append('namespace {')
    t.append(f'constexpr EventKindInfo kEventKinds[{len(schema.events)}] = {{')
    for n, tag, r in schema.events:
        t.append(f'    {{"{tag}", &kRecord{r}, &destroy_as<{r}>, &clone_as<{r}>, &equal_as<{r}>, &create_as<{r}>}},')
    t.append('};')
    t.append(f'constexpr CommandKindInfo kCommandKinds[{len(schema.calls)}] = {{')
    for n, v, cn, r in schema.calls:
        t.append(f'    {{"{v}", "{cn}", &kRecord{r}, &destroy_as<{r}>, &clone_as<{r}>, &equal_as<{r}>}},')
    t.append('};')
    t.append('}  // namespace')
    t.append('')
    t.append('std::span<const EventKindInfo> event_kinds() noexcept { return kEventKinds; }')
    t.append('std::span<const CommandKindInfo> command_kinds() noexcept { return kCommandKinds; }')
    t.append('')
    t.append('}  // namespace varn')
    (src / 'records_tables.cpp').write_text('\n'.join(t) + '\n')


# ---------------------------------------------------------------- samples --

STRINGS = [
    '',
    'plain text',
    'quote" back\\ slash/ del\x7f',
    ''.join(chr(c) for c in range(0x20)),
    'naïve 漢字 🎉 é',
    'tab\tnl\ncr\rbs\bff\f',
]
NUMBERS = {
    'u8': [0, 1, 2, 255], 'flag': [0, 1, 2, 255], 'bool': [0, 1, 2],
    'u16': [0, 65535, 644], 'u32': [0, 4294967295, 7, 1 << 31],
    'u64': [0, 18446744073709551615, (1 << 53) + 1, 12345],
    'i32': [-1, 0, -2147483648, 2147483647, -3],
    'i64': [-9223372036854775808, 9223372036854775807, -1, 1700000000000],
}
META_KINDS = ['address', 'boolean', 'binary', 'context', 'hash', 'numeric', 'string']


class Sampler:
    """Deterministic sample values: each yields (C++ expression, JSON value)."""

    def __init__(self, schema, sorted_keys):
        self.s = schema
        self.seed = 0
        self.sorted_keys = sorted_keys

    def nxt(self):
        self.seed += 1
        return self.seed

    def octets(self, n):
        k = self.nxt()
        return [(k * 31 + i * 7) % 256 for i in range(n)]

    @staticmethod
    def cstr(b):
        return 'std::string("' + ''.join('\\%03o' % c for c in b) + f'", {len(b)})'

    def value(self, ty):
        s = self.s
        m = re.fullmatch(r'list<(\w+)>', ty)
        if m:
            n = self.nxt() % 3
            items = [self.value(m.group(1)) for _ in range(n)]
            return (f'{cpp_type(s, ty)}{{{", ".join(c for c, _ in items)}}}', [j for _, j in items])
        if ty == 'string':
            text = STRINGS[self.nxt() % len(STRINGS)]
            return self.cstr(text.encode()), text
        if ty in NUMBERS:
            v = NUMBERS[ty][self.nxt() % len(NUMBERS[ty])]
            c = f'static_cast<{SCALARS[ty]}>({v}ULL)' if v >= 0 else f'static_cast<{SCALARS[ty]}>({v + 1}LL - 1)'
            return c, (v != 0) if ty == 'bool' else v
        if ty in ('id', 'u8x16'):
            b = self.octets(16)
            return f'{SCALARS[ty]}{{{{{", ".join(map(str, b))}}}}}', (bytes(b).hex() if ty == 'id' else b)
        if ty == 'hash':
            b = self.octets(32)
            return f'varn_base::Hash{{{{{{{", ".join(map(str, b))}}}}}}}', bytes(b).hex()
        if ty == 'hash2':
            a, b = self.value('hash'), self.value('hash')
            return f'std::array<varn_base::Hash, 2>{{{a[0]}, {b[0]}}}', [a[1], b[1]]
        if ty == 'address':
            h, c = self.octets(32), self.octets(16)
            return (f'varn_base::Address{{varn_base::Hash{{{{{{{", ".join(map(str, h))}}}}}}}, '
                    f'varn_base::AddressContext{{{{{{{", ".join(map(str, c))}}}}}}}}}',
                    bytes(h).hex() + '-' + bytes(c).hex())
        if ty == 'bytes':
            b = [0, 127, 255][: self.nxt() % 4]
            return f'std::vector<uint8_t>{{{", ".join(map(str, b))}}}', b
        if ty == 'metadata':
            kind = self.nxt() % 7
            name = META_KINDS[kind]
            if name == 'address':
                c, j = self.value('address')
            elif name == 'boolean':
                c, j = self.value('bool')
                c, j = f'VarnMetadata::boolean({c})', j
                return c, self.meta(name, j)
            elif name == 'binary':
                c, j = self.value('bytes')
            elif name == 'context':
                b = self.octets(16)
                c, j = f'varn_base::AddressContext{{{{{{{", ".join(map(str, b))}}}}}}}', bytes(b).hex()
            elif name == 'hash':
                c, j = self.value('hash')
            elif name == 'numeric':
                c, j = self.value('u64')
            else:
                c, j = self.value('string')
            return f'VarnMetadata::{name}({c})', self.meta(name, j)
        if ty in s.enums:
            names, other = s.enums[ty]
            code = self.nxt() % (len(names) + 1)
            if code < len(names):
                j = names[code]
            else:
                j = other if other is not None else code
            return f'static_cast<{ty}>({code})', j
        return self.record(ty)

    def meta(self, name, data):
        return {'tagName': name, 'data': data}

    def record(self, name):
        rec = self.s.records[name]
        parts, obj = [], {}
        for key, ty, _ in rec['fields']:
            c, j = self.value(ty)
            parts.append(f'r.{key} = {c};')
            obj[key] = j
        return f'[] {{ {name} r; {" ".join(parts)} return r; }}()', obj


def dumps(value, sort_keys):
    return json.dumps(value, sort_keys=sort_keys, separators=(',', ':'), ensure_ascii=False)


def gen_samples(schema, out):
    out.mkdir(parents=True, exist_ok=True)
    ev = Sampler(schema, True)
    lines_cpp, expected = [], []
    # Two samples of every event kind, so that lists and enumerations vary.
    for rnd in range(2):
        for n, tag, r in schema.events:
            c, j = ev.record(r)
            lines_cpp.append(c)
            expected.append(dumps({'data': j, 'tagName': tag}, True))
    calls_cpp, call_expected = [], []
    cs = Sampler(schema, False)
    for rnd in range(2):
        for n, v, cn, r in schema.calls:
            c, j = cs.record(r)
            calls_cpp.append(c)
            call_expected.append(dumps({v: j}, False))
    gc, gj = cs.record('VarnGlobals')
    # One small function per sample: a single function holding them all
    # takes the compiler minutes.
    cpp = [HEADER, '#include "samples.hpp"', '', 'namespace varn::samples {', 'namespace {', '']
    for i, c in enumerate(lines_cpp):
        cpp.append(f'VarnEvent event{i}() {{ return {c}; }}')
    for i, c in enumerate(calls_cpp):
        cpp.append(f'VarnCommand command{i}() {{ return {c}; }}')
    cpp += ['', '}  // namespace', '', 'std::vector<VarnEvent> events() {',
            f'    static VarnEvent (*const kMake[])() = {{{", ".join(f"event{i}" for i in range(len(lines_cpp)))}}};',
            '    std::vector<VarnEvent> out;', '    for (auto* make : kMake) out.push_back(make());', '    return out;', '}', '',
            'std::vector<VarnCommand> commands() {',
            f'    static VarnCommand (*const kMake[])() = {{{", ".join(f"command{i}" for i in range(len(calls_cpp)))}}};',
            '    std::vector<VarnCommand> out;', '    for (auto* make : kMake) out.push_back(make());', '    return out;', '}', '',
            f'VarnGlobals globals() {{ return {gc}; }}', '', '}  // namespace varn::samples']
    (out / 'samples.cpp').write_text('\n'.join(cpp) + '\n')
    (out / 'samples.hpp').write_text('\n'.join([
        HEADER, '#pragma once', '#include <vector>', '', '#include "varn/calls.hpp"', '#include "varn/events.hpp"', '',
        'namespace varn::samples {', 'std::vector<VarnEvent> events();', 'std::vector<VarnCommand> commands();',
        'VarnGlobals globals();', '}  // namespace varn::samples']) + '\n')
    with open(out / 'events.jsonl', 'w', encoding='utf-8', newline='\n') as f:
        f.write('\n'.join(expected) + '\n')
    with open(out / 'commands.jsonl', 'w', encoding='utf-8', newline='\n') as f:
        f.write('\n'.join(call_expected) + '\n')
    with open(out / 'globals.json', 'w', encoding='utf-8', newline='\n') as f:
        f.write(dumps(gj, False) + '\n')


def main(argv):
    samples = argv[1:2] == ['--samples']
    args = argv[2:] if samples else argv[1:]
    schema = Schema(Path(args[0]).read_text(encoding='utf-8'))
    out = Path(args[1])
    if samples:
        gen_samples(schema, out)
    else:
        gen_library(schema, out)


if __name__ == '__main__':
    main(sys.argv)
