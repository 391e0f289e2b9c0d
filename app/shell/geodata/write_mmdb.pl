#!/usr/bin/perl
# Writes a MaxMind-format database from a tab-separated list: write_mmdb.pl country|asn IN.tsv OUT.
# country lines are "network<TAB>code", asn lines "network<TAB>number<TAB>organisation".
use strict;
use warnings;
use MaxMind::DB::Writer::Tree;

my ($kind, $in, $out) = @ARGV;
die "usage: write_mmdb.pl country|asn IN.tsv OUT\n" unless $out && ($kind eq 'country' || $kind eq 'asn');

my %types = (
    country => { iso_code => 'utf8_string', country => 'map' },
    asn     => { autonomous_system_number => 'uint32', autonomous_system_organization => 'utf8_string' },
);
my $tree = MaxMind::DB::Writer::Tree->new(
    ip_version            => 6,
    record_size           => 24,
    database_type         => $kind eq 'country' ? 'GeoLite2-Country' : 'GeoLite2-ASN',
    languages             => ['en'],
    description           => { en => "tarvolen seed ($kind)" },
    # IPv4 lookups in an IPv6 tree also arrive as mapped or 6to4 addresses.
    alias_ipv6_to_ipv4    => 1,
    remove_reserved_networks => 0,
    map_key_type_callback => sub { $types{$kind}{ $_[0] } // die "unknown key $_[0]\n" },
);
open my $fh, '<', $in or die "open $in: $!\n";
my $count = 0;
while (my $line = <$fh>) {
    chomp $line;
    next if $line eq '';
    my @f = split /\t/, $line;
    my $record = $kind eq 'country'
        ? { country => { iso_code => $f[1] } }
        : { autonomous_system_number => $f[1] + 0, autonomous_system_organization => $f[2] };
    $tree->insert_network($f[0], $record);
    ++$count;
}
die "$in: no networks\n" unless $count;
open my $o, '>:raw', $out or die "open $out: $!\n";
$tree->write_tree($o);
close $o or die "write $out: $!\n";
