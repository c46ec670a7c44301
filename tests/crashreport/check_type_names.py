#!/usr/bin/env python3
"""No type name is defined twice across the crash reporter.

Two different classes of one name in one program break the one-definition rule: the linker
keeps one set of their inline functions and vtables, and the other units silently use the wrong
layout. This reads every source of the folder and lists each name that a class, struct, union,
enum, using alias or typedef defines at namespace scope (outside unnamed namespaces, whose names
stay in their unit) in more than one file.

    check_type_names.py <folder>...
"""
import os
import re
import sys
from collections import defaultdict

TOKEN = re.compile(r'[A-Za-z_]\w*|::|""|\S')
IDENT = re.compile(r'[A-Za-z_]\w*$')
EXTERN_C = '"C"'


def strip(text):
    """The text without comments, literals and preprocessor lines, line breaks kept."""
    text = re.sub(r'R"(\w*)\((?:.|\n)*?\)\1"', lambda m: '""' + '\n' * m.group(0).count('\n'), text)
    text = re.sub(r'//[^\n]*|/\*(?:.|\n)*?\*/|"(?:\\.|[^"\\\n])*"|\'(?:\\.|[^\'\\\n])*\'',
                  lambda m: ('""' if m.group(0)[0] == '"' else ' ') + '\n' * m.group(0).count('\n'), text)
    return re.sub(r'^[ \t]*#(?:[^\n]*\\\n)*[^\n]*', '', text, flags=re.M)


def tokens(text):
    line = 1
    pos = 0
    for m in TOKEN.finditer(text):
        line += text.count('\n', pos, m.start())
        pos = m.start()
        yield m.group(0), line


def skip_attributes(toks, i):
    """Past [[...]], alignas(...) and __attribute__((...)) at toks[i]."""
    while i < len(toks):
        if toks[i][0] == '[' and i + 1 < len(toks) and toks[i + 1][0] == '[':
            while i < len(toks) and not (toks[i][0] == ']' and toks[i - 1][0] == ']'):
                i += 1
            i += 1
        elif toks[i][0] in ('alignas', '__attribute__'):
            i += 1
            depth = 0
            while i < len(toks):
                depth += {'(': 1, ')': -1}.get(toks[i][0], 0)
                i += 1
                if depth == 0:
                    break
        else:
            return i
    return i


def defined_names(text):
    """(qualified name, line) of each type defined at namespace scope outside unnamed namespaces."""
    toks = list(tokens(strip(text)))
    scopes = []  # per open brace: a namespace's name, '' for an unnamed one, None for any other
    found = []
    pending_namespace = None

    def at_namespace_scope():
        return all(s is not None and s != '' for s in scopes)

    def qualified(name):
        return '::'.join([s for s in scopes if s and s != EXTERN_C] + [name])

    i = 0
    while i < len(toks):
        word, line = toks[i]
        if word == 'namespace' and i + 1 < len(toks) and toks[i + 1][0] != '=':
            j = i + 1
            parts = []
            while j < len(toks) and toks[j][0] != '{' and toks[j][0] != '=' and toks[j][0] != ';':
                if IDENT.match(toks[j][0]) and toks[j][0] != 'inline':
                    parts.append(toks[j][0])
                j += 1
            if j < len(toks) and toks[j][0] == '{':
                pending_namespace = '::'.join(parts)
                i = j
                continue
        if word == '{':
            if pending_namespace is not None:
                scopes.append(pending_namespace)
                pending_namespace = None
            elif i >= 2 and toks[i - 1][0] == '""' and toks[i - 2][0] == 'extern':
                scopes.append(EXTERN_C)  # keeps the scope it stands in
            else:
                scopes.append(None)
        elif word == '}':
            if scopes:
                scopes.pop()
        elif at_namespace_scope() and (i == 0 or toks[i - 1][0] not in ('::', '.', '->')):
            if word in ('class', 'struct', 'union', 'enum') and (i == 0 or toks[i - 1][0] not in ('<', ',')):
                j = i + 1
                if word == 'enum' and j < len(toks) and toks[j][0] in ('class', 'struct'):
                    j += 1
                j = skip_attributes(toks, j)
                if j < len(toks) and IDENT.match(toks[j][0]):
                    name = toks[j][0]
                    k = j + 1
                    if k < len(toks) and toks[k][0] == 'final':
                        k += 1
                    if k < len(toks) and toks[k][0] in ('{', ':'):
                        found.append((qualified(name), toks[j][1]))
            elif word == 'using' and i + 2 < len(toks) and IDENT.match(toks[i + 1][0]) \
                    and toks[i + 1][0] != 'namespace':
                j = skip_attributes(toks, i + 2)
                if j < len(toks) and toks[j][0] == '=':
                    found.append((qualified(toks[i + 1][0]), toks[i + 1][1]))
            elif word == 'typedef':
                # The name is the last word outside brackets, or the one in "(*Name)".
                j = i + 1
                depth = 0
                name = None
                while j < len(toks) and not (toks[j][0] == ';' and depth == 0):
                    t = toks[j][0]
                    depth += {'(': 1, '{': 1, '[': 1, ')': -1, '}': -1, ']': -1}.get(t, 0)
                    if t == '*' and j + 2 < len(toks) and IDENT.match(toks[j + 1][0]) \
                            and toks[j + 2][0] == ')':
                        name = toks[j + 1]
                    elif depth == 0 and IDENT.match(t):
                        name = toks[j]
                    j += 1
                if name:
                    found.append((qualified(name[0]), name[1]))
                i = j
                continue
        i += 1
    return found


def main(folders):
    places = defaultdict(list)
    for folder in folders:
        for dirpath, _, names in os.walk(folder):
            for name in sorted(names):
                if not name.endswith(('.h', '.hpp', '.cpp', '.cc')):
                    continue
                path = os.path.join(dirpath, name)
                with open(path, encoding='utf-8', errors='replace') as f:
                    for qualified, line in defined_names(f.read()):
                        places[qualified].append('%s:%d' % (path, line))
    twice = {name: where for name, where in places.items()
             if len({w.rsplit(':', 1)[0] for w in where}) > 1}
    for name in sorted(twice):
        print('%s is defined in more than one file: %s' % (name, ', '.join(twice[name])))
    if twice:
        return 1
    print('%d type names, each defined in one file' % len(places))
    return 0


if __name__ == '__main__':
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    sys.exit(main(sys.argv[1:]))
