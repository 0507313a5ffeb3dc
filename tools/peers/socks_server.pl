#!/usr/bin/perl
# SOCKS 4, 4A and 5 server for the transport tests (Debian's IO::Socket::Socks;
# no Debian daemon speaks SOCKS 4A). Forks per client, connects to loopback
# targets only and relays bytes both ways.
#   socks_server.pl --port P [--user U --pass W]   (credentials: SOCKS 5 only)
use strict;
use warnings;
use Getopt::Long;
use IO::Select;
use IO::Socket::INET;
use IO::Socket::Socks qw(:constants $SOCKS_ERROR);

my ($port, $user, $pass);
GetOptions('port=i' => \$port, 'user=s' => \$user, 'pass=s' => \$pass) or die "bad arguments\n";
die "--port is required\n" unless $port;
$SIG{CHLD} = 'IGNORE';

my $server = IO::Socket::Socks->new(
  SocksVersion => [4, 5], ProxyAddr => '127.0.0.1', ProxyPort => $port, Listen => 32, ReuseAddr => 1,
  SocksResolve => 1,    # hand 4A and SOCKS5 host names to us as names (else 4A reads 0.0.0.1)
  (defined $user ? (RequireAuth => 1, UserAuth => sub { $_[0] eq $user && $_[1] eq $pass }) : ()),
) or die "socks server: $SOCKS_ERROR\n";

sub loopback { my $h = shift; return $h =~ /^127\./ || $h eq '::1' || $h eq 'localhost'; }

while (1) {
  my $client = $server->accept() or next;
  my $pid = fork();
  if (!defined $pid || $pid) { close $client; next; }
  my $cmd = $client->command() or exit 0;
  my ($op, $host, $dport) = @$cmd;
  my $v4 = $client->version == 4;
  my $target;
  if ($op == CMD_CONNECT && loopback($host)) {
    $target = IO::Socket::INET->new(PeerAddr => ($host eq 'localhost' ? '127.0.0.1' : $host),
                                    PeerPort => $dport, Timeout => 5);
  }
  unless ($target) {
    $client->command_reply($v4 ? REQUEST_FAILED : REPLY_CONN_NOT_ALLOWED, '0.0.0.0', 0);
    exit 0;
  }
  $client->command_reply($v4 ? REQUEST_GRANTED : REPLY_SUCCESS, $target->sockhost, $target->sockport);
  my $sel = IO::Select->new($client, $target);
  RELAY: while (my @ready = $sel->can_read) {
    for my $fh (@ready) {
      my $n = sysread($fh, my $buf, 65536);
      last RELAY unless $n;
      my $out = $fh == $client ? $target : $client;
      my $off = 0;
      while ($off < $n) { my $w = syswrite($out, $buf, $n - $off, $off); last RELAY unless defined $w; $off += $w; }
    }
  }
  exit 0;
}
