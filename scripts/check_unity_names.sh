#!/usr/bin/env bash
# scripts/check_unity_names.sh <build-tree>: the SDK's sources may be compiled in batches
# (ORLIX_UNITY_SDK), where a batch is one translation unit. Two sources of a batch that both define an
# internal name (a function or constant in `namespace {`, a `static` function, a `const` variable at
# namespace scope, a type in `namespace {`) either fail to compile or, worse, a call quietly binds to
# the other file's helper through overload resolution. This lists every such name and exits 1; it is
# silent and exits 0 when there is none.
#
# Two checks, since neither alone sees everything:
# - The objects of a NON-unity build tree (nm -C on the .o files of orlix_sdk_objects): every local
#   symbol of an anonymous namespace (t/d/r/b, "(anonymous namespace)::name", keyed by that name, so
#   a type shows through its member functions, vtables and instantiations) and every other local
#   function or object that is neither an outside entity's copy nor declared in a header, defined in
#   more than one object. Objects miss what the compiler emitted no symbol for: a helper inlined
#   everywhere, a constexpr constant never odr-used, a type without out-of-line code.
# - The sources (sdk/**/*.cpp, read by a small C++ declaration scanner): every name declared at
#   namespace scope with internal linkage (inside `namespace {`, `static`, or a const/constexpr
#   variable) that another source also declares at namespace scope; an internal name that a header
#   of sdk/ also declares at namespace scope (an unqualified call may take the header's overload once
#   a batch sees that header); a namespace-scope `using namespace` in a source (it reaches the
#   sources after it in its batch); a namespace-scope using-declaration (`using a::b;`) where another
#   source brings in another b or has an internal b; a macro #defined by more than one source. Every
#   declarator of a declaration counts (`constexpr int a = 1, b = 2;`), and `alignas` may stand
#   before a type's name. This is the check that sees helpers, constants and types the objects do
#   not show.
# Exit 2 when the tree has no objects of orlix_sdk_objects or is itself a unity tree.
# --self-test: runs the checks on two made-up sources that hide one name of each kind the scanner must
# see (two declarators in one declaration, a type with alignas, differing using-declarations) beside
# names that are harmless, and exits 1 unless exactly those are reported. scripts/test.sh runs it first.
set -euo pipefail
if [ "${1:-}" = --self-test ]; then
  scratch=$(mktemp -d)
  trap 'rm -rf "$scratch"' EXIT
  mkdir -p "$scratch/scripts" "$scratch/sdk/made" "$scratch/tree/sdk/CMakeFiles/orlix_sdk_objects.dir"
  cp "$0" "$scratch/scripts/"
  cat >"$scratch/sdk/made/A.cpp" <<'SOURCE'
namespace orlix {
namespace {
constexpr int kFirst = 1, kSecond = 2;
struct alignas(16) Aligned { int x; };
}  // namespace
using std::swap;
using sdk::ICore;
static const char* kText = "a";
}  // namespace orlix
SOURCE
  cat >"$scratch/sdk/made/B.cpp" <<'SOURCE'
namespace orlix {
namespace {
constexpr int kSecond = 3;
struct alignas(8) Aligned { long y; };
const char* kOther = "b", *kText = "c";
}  // namespace
using other::swap;
using sdk::ICore;
}  // namespace orlix
SOURCE
  echo 'int unity_names_self_test;' | ${CC:-cc} -x c -c - -o "$scratch/tree/sdk/CMakeFiles/orlix_sdk_objects.dir/made.o"
  expected="Aligned: declared in more than one source: sdk/made/A.cpp (type); sdk/made/B.cpp (type)
kSecond: declared in more than one source: sdk/made/A.cpp (variable); sdk/made/B.cpp (variable)
kText: declared in more than one source: sdk/made/A.cpp (variable); sdk/made/B.cpp (variable)
swap: brought in at namespace scope: using other::swap in sdk/made/B.cpp; using std::swap in sdk/made/A.cpp"
  found=$(bash "$scratch/scripts/$(basename "$0")" "$scratch/tree" 2>&1 || true)
  if [ "$found" != "$expected" ]; then
    printf 'check_unity_names: the self-test expected\n%s\nand got\n%s\n' "$expected" "$found" >&2
    exit 1
  fi
  exit 0
fi
if [ $# -ne 1 ]; then
  echo "usage: $0 <non-unity build tree> | --self-test" >&2
  exit 2
fi
root=$(cd "$(dirname "$0")/.." && pwd)
objects="$1/sdk/CMakeFiles/orlix_sdk_objects.dir"
if [ -d "$objects/Unity" ] && [ -n "$(find "$objects/Unity" -name '*.o' -print -quit)" ]; then
  echo "check_unity_names: $1 is a unity tree; give a tree configured with ORLIX_UNITY_SDK=OFF" >&2
  exit 2
fi
if [ -z "$(find "$objects" -name '*.o' -print -quit 2>/dev/null)" ]; then
  echo "check_unity_names: no objects of orlix_sdk_objects under $1 (build that target first)" >&2
  exit 2
fi

symbols=$(mktemp)
trap 'rm -f "$symbols"' EXIT
(cd "$objects" && find . -name '*.o' -print0 | sort -z | xargs -0 nm -A -C --defined-only) >"$symbols"

python3 - "$root" "$symbols" <<'PYTHON'
import collections
import os
import re
import sys

root, symbolFile = sys.argv[1], sys.argv[2]
findings = []

# --- The scanner of namespace-scope declarations ---------------------------------------------

def stripped(text):
    """The text without comments, literals and preprocessor lines (their lines kept empty)."""
    out = []
    i, n, lineStart = 0, len(text), True
    while i < n:
        c = text[i]
        if lineStart:
            j = i
            while j < n and text[j] in ' \t':
                j += 1
            if j < n and text[j] == '#':
                while j < n and not (text[j] == '\n' and text[j - 1] != '\\'):
                    j += 1
                out.append('\n')
                i = j + 1
                continue
            lineStart = False
        if c == '\n':
            lineStart = True
            out.append(c)
            i += 1
            continue
        if text.startswith('//', i):
            j = text.find('\n', i)
            i = n if j < 0 else j
            continue
        if text.startswith('/*', i):
            j = text.find('*/', i + 2)
            i = n if j < 0 else j + 2
            out.append(' ')
            continue
        raw = re.match(r'(?:u8|u|U|L)?R"([^()\\ ]{0,16})\(', text[i:i + 40])
        if raw and (i == 0 or not (text[i - 1].isalnum() or text[i - 1] == '_')):
            end = ')' + raw.group(1) + '"'
            j = text.find(end, i + raw.end())
            i = n if j < 0 else j + len(end)
            out.append(' "" ')
            continue
        if c == '"' or (c == "'" and not (i > 0 and text[i - 1].isalnum())):
            j = i + 1
            while j < n and text[j] != c:
                j += 2 if text[j] == '\\' else 1
            i = j + 1
            out.append(' "" ' if c == '"' else ' 0 ')
            continue
        out.append(c)
        i += 1
    return ''.join(out)

TOKEN = re.compile(r"[A-Za-z_]\w*|::|->|\[\[|\]\]|\d[\w.']*|\S")
IDENT = re.compile(r'[A-Za-z_]\w*$')

def declared(statement, inAnonymous):
    """(name, kind, internal) for one namespace-scope declaration; '{}' stands for a skipped block."""
    t = list(statement)
    while '[[' in t:
        a = t.index('[[')
        b = t.index(']]', a) if ']]' in t[a:] else len(t) - 1
        del t[a:b + 1]
    if not t:
        return []
    if t[0] == 'template':
        depth, k = 0, 1
        while k < len(t):
            depth += (t[k] == '<') - (t[k] == '>')
            if depth == 0:
                break
            k += 1
        t = t[k + 1:]
        if not t:
            return []
    if t[0] == 'using':
        if len(t) > 1 and t[1] == 'namespace':
            return [('using namespace ' + ''.join(x for x in t[2:] if x != ';'), 'using', True)]
        if len(t) > 2 and t[2] == '=':
            return [(t[1], 'type', inAnonymous)]
        # A using-declaration (`using a::b;`) brings b into the scope the batch's later sources share.
        names = [x for x in t if IDENT.match(x) and x not in ('using', 'typename')]
        if names:
            return [(names[-1], 'using ' + ''.join(x for x in t[1:] if x != ';'), True)]
        return []
    if t[0] == 'typedef':
        names = [x for x in t if IDENT.match(x)]
        return [(names[-1], 'type', inAnonymous)] if names else []
    if t[0] == 'static_assert':
        return []
    if t[0] in ('struct', 'class', 'union', 'enum'):
        k = 2 if t[0] == 'enum' and len(t) > 1 and t[1] in ('class', 'struct') else 1
        while k + 1 < len(t) and t[k] == 'alignas' and t[k + 1] == '(':
            depth, k = 0, k + 1
            while k < len(t):
                depth += (t[k] == '(') - (t[k] == ')')
                k += 1
                if depth == 0:
                    break
        if k + 1 < len(t) and IDENT.match(t[k]) and t[k + 1] in ('{}', ':', 'final'):
            return [(t[k], 'type', inAnonymous)]
        if k < len(t) and t[k] == '{}':
            return []
        if k + 1 < len(t) and t[k + 1] == ';':
            return []
    depth = 0
    for k, x in enumerate(t):
        if x == '<':
            depth += 1
        elif x == '>':
            depth = max(0, depth - 1)
        elif depth == 0 and x in ('(', '=', '{}', '[', ';'):
            if k == 0 or not IDENT.match(t[k - 1]) or t[k - 1] == 'operator':
                return []
            if k >= 2 and t[k - 2] in ('::', 'operator'):
                return []  # a member or a qualified name defined out of line
            name = t[k - 1]
            if x == '(':
                return [(name, 'function', inAnonymous or 'static' in t)]
            constant = ('const' in t or 'constexpr' in t) and 'extern' not in t and 'inline' not in t
            internal = inAnonymous or 'static' in t or constant
            return [(n, 'variable', internal) for n in [name] + laterDeclarators(t[k:])]
    return []

def laterDeclarators(rest):
    """The names of the declarators after the first one (`int a = 1, *b, c[2];`): the first identifier
    after each comma outside parentheses, brackets and template arguments."""
    names, depth, expect = [], 0, False
    for x in rest:
        if x in ('(', '[', '<'):
            depth += 1
        elif x in (')', ']', '>'):
            depth = max(0, depth - 1)
        elif depth == 0 and x == ',':
            expect = True
        elif expect and IDENT.match(x) and x not in ('const', 'volatile'):
            names.append(x)
            expect = False
    return names

def namespaceScopeNames(path):
    tokens = TOKEN.findall(stripped(open(path, encoding='utf-8', errors='replace').read()))
    names, scopes, statement = [], [], []
    i, n = 0, len(tokens)
    while i < n:
        x = tokens[i]
        if x == '}':
            if scopes:
                scopes.pop()
            statement = []
            i += 1
            continue
        if x == ';':
            names += declared(statement + [';'], any(scopes))
            statement = []
            i += 1
            continue
        if x != '{':
            statement.append(x)
            i += 1
            continue
        if statement and statement[0] == 'namespace':
            scopes.append(len(statement) == 1 or statement[1:] == ['inline'])
            statement = []
            i += 1
            continue
        if statement[:2] == ['extern', '""']:
            scopes.append(False)
            statement = []
            i += 1
            continue
        depth, j = 0, i
        while j < n:
            depth += (tokens[j] == '{') - (tokens[j] == '}')
            if depth == 0:
                break
            j += 1
        parens, constructorList = 0, False
        for k, y in enumerate(statement):
            parens += (y == '(') - (y == ')')
            if y == ':' and parens == 0 and k > 0 and statement[k - 1] == ')':
                constructorList = True
        last = statement[-1] if statement else ''
        # A brace inside parentheses, after an '=' of the declaration itself (not a default argument's
        # or a default template argument's), or a member's initialiser in a constructor's list.
        assigned, level, angles = False, 0, 0
        for y in statement:
            if y == '(':
                level += 1
            elif y == ')':
                level -= 1
            elif level == 0 and y == '<':
                angles += 1
            elif level == 0 and y == '>' and angles > 0:
                angles -= 1
            elif level == 0 and angles == 0 and y == '=':
                assigned = True
                break
        initialiser = assigned or parens > 0 or (constructorList and (IDENT.match(last) or last == '>'))
        typeBody = bool(statement) and (statement[0] in ('struct', 'class', 'union', 'enum') or
                                        (statement[0] == 'template' and '(' not in statement))
        if statement and statement[0] == 'enum' and not initialiser and statement[1:2] not in (['class'], ['struct']):
            expect, level = True, 0
            for y in tokens[i + 1:j]:
                if y in '({[':
                    level += 1
                elif y in ')}]':
                    level -= 1
                elif level == 0 and y == ',':
                    expect = True
                elif expect and level == 0 and IDENT.match(y):
                    names.append((y, 'enumerator', any(scopes)))
                    expect = False
        statement.append('{}')
        i = j + 1
        if not initialiser and not typeBody and '(' in statement:
            names += declared(statement + [';'], any(scopes))  # a function's body ends it
            statement = []
    return names

def files(ending):
    found = []
    for folder, _, entries in os.walk(os.path.join(root, 'sdk')):
        found += [os.path.join(folder, e) for e in entries if e.endswith(ending)]
    return sorted(found)

def rel(path):
    return os.path.relpath(path, root)

# --- The sources -------------------------------------------------------------------------------

headerNames = collections.defaultdict(set)
for header in files('.h'):
    for name, kind, _ in namespaceScopeNames(header):
        if kind != 'using':
            headerNames[name].add(rel(header))

bySource = collections.defaultdict(lambda: collections.defaultdict(set))
internalIn = collections.defaultdict(set)
# name -> the using-declarations that bring it in ('using a::b') -> the sources that have them.
usings = collections.defaultdict(lambda: collections.defaultdict(set))
for source in files('.cpp'):
    for name, kind, internal in namespaceScopeNames(source):
        if kind == 'using':
            findings.append(f'{name}: at namespace scope in {rel(source)} (reaches the sources after it in a batch)')
            continue
        if kind.startswith('using '):
            usings[name][kind].add(rel(source))
            continue
        bySource[name][rel(source)].add(kind)
        if internal:
            internalIn[name].add(rel(source))
for name in sorted(internalIn):
    if len(bySource[name]) > 1:
        where = '; '.join(f'{s} ({", ".join(sorted(k))})' for s, k in sorted(bySource[name].items()))
        findings.append(f'{name}: declared in more than one source: {where}')
    if name in headerNames:
        findings.append(f'{name}: internal in {", ".join(sorted(internalIn[name]))} and declared in '
                        f'{", ".join(sorted(headerNames[name]))}')

# A using-declaration at namespace scope is harmless where every source that has the name brings in
# the same entity; it rebinds or clashes where another source brings in another one or has an internal
# entity of that name.
for name, declarations in sorted(usings.items()):
    if len(declarations) > 1 or name in internalIn:
        where = '; '.join(f'{d} in {", ".join(sorted(sources))}' for d, sources in sorted(declarations.items()))
        if name in internalIn:
            where += '; internal in ' + ', '.join(sorted(internalIn[name]))
        findings.append(f'{name}: brought in at namespace scope: {where}')

macros = collections.defaultdict(set)
for source in files('.cpp'):
    for line in open(source, encoding='utf-8', errors='replace'):
        m = re.match(r'\s*#\s*define\s+(\w+)', line)
        if m:
            macros[m.group(1)].add(rel(source))
for name, sources in sorted(macros.items()):
    if len(sources) > 1:
        findings.append(f'macro {name}: defined in {", ".join(sorted(sources))}')

# --- The objects -------------------------------------------------------------------------------

outside, local = set(), []
for line in open(symbolFile, encoding='utf-8', errors='replace'):
    obj, _, rest = line.rstrip('\n').partition(':')
    parts = rest.split(' ', 2)
    if len(parts) < 3:
        continue
    kind, name = parts[1], re.sub(r' \[clone [^\]]*\]', '', parts[2])
    if kind in 'tdrb':
        local.append((obj[2:-2] if obj.startswith('./') else obj, name))
    elif kind in 'TWVDRBu':
        outside.add(name)

byObject = collections.defaultdict(set)
for obj, name in local:
    if name.startswith('.') or name in outside:
        continue  # compiler labels; local copies and clones of outside entities
    anonymous = re.findall(r'\(anonymous namespace\)::([A-Za-z_]\w*)', name)
    if anonymous:
        for key in anonymous:
            byObject[key].add(obj)
        continue
    # A static function or object of a named namespace: not a template, lambda, function-local
    # static, run-time type record or compiler-made name.
    if re.search(r'[<{]|\)::|typeinfo|vtable|guard variable|^_|^std::|::__|^__', name):
        continue
    key = name.split('(')[0].split('::')[-1]
    if IDENT.match(key) and key not in headerNames:
        byObject[key].add(obj)
for key, objects in sorted(byObject.items()):
    if len(objects) > 1:
        findings.append(f'{key}: local symbol in more than one object: {", ".join(sorted(objects))}')

for finding in findings:
    print(finding)
sys.exit(1 if findings else 0)
PYTHON
