#!/usr/bin/python3
# tests/layout_test.py -- the folders' includes run one way, and only platform/ names the system.
#
# Each folder may include its own headers and those of folders below it:
#   app/ -> server/ -> websocket/ -> input/, transport/ -> slot/ -> console/ -> platform/
# The version flags (app/version.*) are built into the slot runtime's library and are read by
# input/'s window profiles, so they stand at the slot runtime's level.
import os
import re
import sys

RANK = {'app': 8, 'server': 7, 'websocket': 6, 'input': 5, 'transport': 5, 'slot': 3, 'console': 2,
        'platform': 1}
FILE_RANK = {'app/version.h': 3, 'app/version.cpp': 3}
# System headers that only the platform layer may include.
SYSTEM = re.compile(r'^#include <(X11/|windows|winsock|ws2|iphlpapi|sys/|unistd|pthread|wayland|xkbcommon|'
                    r'systemd|arpa/|netinet/|netdb|fcntl|poll|signal|termios|dlfcn)')
INCLUDE = re.compile(r'^#include "([a-z_]+)/')


def rank_of(path):
    return FILE_RANK.get(path, RANK[path.split('/')[0]])


def faults(root):
    found = []
    for folder in RANK:
        for base, _, names in os.walk(os.path.join(root, folder)):
            for name in sorted(names):
                if not name.endswith(('.h', '.cpp', '.c')):
                    continue
                path = os.path.relpath(os.path.join(base, name), root)
                with open(os.path.join(root, path), encoding='utf-8') as f:
                    for number, line in enumerate(f, 1):
                        m = INCLUDE.match(line)
                        if m and m.group(1) in RANK:
                            target = line.split('"')[1]
                            if m.group(1) != folder and rank_of(target) >= rank_of(path):
                                found.append(f'{path}:{number}: includes {target}, which is not below it')
                        if folder != 'platform' and SYSTEM.match(line):
                            found.append(f'{path}:{number}: a system header outside platform/: {line.strip()}')
    return found


def main():
    root = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), '..')
    found = faults(root)
    for line in found:
        print(line)
    print(f'layout: {len(found)} include(s) against the folders\' order')
    return 1 if found else 0


if __name__ == '__main__':
    sys.exit(main())
