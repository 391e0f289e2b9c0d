#!/usr/bin/perl
# Writes a MaxMind DB test fixture: make_mmdb.pl OUT DATABASE_TYPE NETWORK=JSON...
# (@FILE reads them from FILE, one a line.) A record is a text, an array of texts or a map (autonomous_system_number is stored as uint32).
use strict;
use warnings;
use JSON::PP;
use MaxMind::DB::Writer::Tree;

my ($out, $type, @records) = @ARGV;

# The writer wants one type for every record; the fixtures mix them, so the root type follows each value.
{
    no warnings 'redefine';
    my $orig = \&MaxMind::DB::Writer::Serializer::store_data;
    *MaxMind::DB::Writer::Serializer::store_data = sub {
        my ($self, $t, $data, $vt) = @_;
        if ($t eq 'auto') {
            $t = ref($data) eq 'HASH' ? 'map' : ref($data) eq 'ARRAY' ? 'array' : 'utf8_string';
        }
        $vt //= 'utf8_string' if $t eq 'array';
        return $orig->($self, $t, $data, $vt);
    };
}

my $tree = MaxMind::DB::Writer::Tree->new(
    ip_version            => 6,
    record_size           => 24,
    database_type         => $type,
    root_data_type        => 'auto',
    languages             => ['en'],
    description           => { en => 'test fixture' },
    alias_ipv6_to_ipv4    => 1,
    map_key_type_callback => sub {
        my ($key, $value) = @_;
        return 'uint32' if $key eq 'autonomous_system_number';
        return 'map' if ref($value) eq 'HASH';
        return ['array', 'utf8_string'] if ref($value) eq 'ARRAY';
        return 'utf8_string';
    },
);
# "@FILE" stands for the records written one per line in FILE.
@records = map {
    if (/^@(.*)/) { open my $in, '<', $1 or die "open $1: $!"; my @l = <$in>; chomp @l; @l } else { $_ }
} @records;
for my $r (@records) {
    my ($net, $json) = split /=/, $r, 2;
    $tree->insert_network($net, JSON::PP->new->allow_nonref->decode($json));
}
open my $fh, '>:raw', $out or die "open $out: $!";
$tree->write_tree($fh);
close $fh;
