#!/usr/bin/env python3
"""Where a build's time went, from Ninja's log.

  python3 scripts/build_times.py build/test [--top 25]

Sums each step's duration (the CPU-bound compile or link, as Ninja saw it) per folder and per kind of step
(library object, test object, fuzz object, precompiled header, link), lists the slowest steps, and divides the
total by 2 for a 2-core estimate. Only the last run of each output is counted, so run it after a clean build
for whole-build figures.
"""
import argparse
import collections
import os
import sys


def kind_of(output):
    if output.endswith('.gch') or 'cmake_pch' in output:
        return 'pch'
    if not output.endswith('.o'):
        return 'link/other'
    name = os.path.basename(output)
    if 'unity_' in name:
        return 'test obj' if '_tests.dir' in output else 'lib obj'
    if name.endswith('_test.cpp.o'):
        return 'test obj'
    if name.endswith('_fuzz.cpp.o'):
        return 'fuzz obj'
    return 'lib obj'


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument('build_dir')
    ap.add_argument('--top', type=int, default=25)
    args = ap.parse_args()
    last = {}
    with open(os.path.join(args.build_dir, '.ninja_log')) as f:
        for line in f:
            if line.startswith('#'):
                continue
            parts = line.rstrip('\n').split('\t')
            if len(parts) < 5:
                continue
            start, end, _mtime, output = int(parts[0]), int(parts[1]), parts[2], parts[3]
            last[output] = (start, end)
    if not last:
        sys.exit('empty log')
    steps = [(end - start, out) for out, (start, end) in last.items()]
    total = sum(d for d, _ in steps)
    wall = max(e for _, e in last.values()) - min(s for s, _ in last.values())
    by_folder = collections.Counter()
    by_kind = collections.Counter()
    count_kind = collections.Counter()
    for d, out in steps:
        by_folder[out.split('/')[0] if '/' in out else '(top)'] += d
        k = kind_of(out)
        by_kind[k] += d
        count_kind[k] += 1
    print(f'steps {len(steps)}  sum {total / 1000:.0f} s  ({total / 2000 / 60:.1f} min on 2 cores)  '
          f'wall {wall / 1000:.0f} s')
    print('\nby kind:')
    for k, d in by_kind.most_common():
        print(f'  {k:12} {count_kind[k]:5} steps {d / 1000:8.0f} s  {100 * d / total:5.1f}%')
    print('\nby folder:')
    for k, d in by_folder.most_common():
        print(f'  {k:14} {d / 1000:8.0f} s  {100 * d / total:5.1f}%')
    print(f'\nslowest {args.top} steps:')
    for d, out in sorted(steps, reverse=True)[:args.top]:
        print(f'  {d / 1000:7.1f} s  {out}')


if __name__ == '__main__':
    main()
